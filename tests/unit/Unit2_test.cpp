// The help window: its fixed text, its window, and how it is shown.

#include "Unit2.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <string>
#include <vector>

#include <vcl/detail/Widgets.h>

namespace {

// These tests build the help form afresh for each case, read its text through the memo's line list
// and its look through the Qt widgets behind the form and the memo. The text tests need no visible
// window, while those on geometry, focus, scrolling and reopening show it first. Modal showing
// blocks the test, so whatever must happen while the window is up is scheduled beforehand with
// CloseWhenShown.
class HelpWindow : public ::testing::Test {
 protected:
  // The form gets no owner, so TearDown has to free it.
  void SetUp() override { form_ = new THelpForm(nullptr); }
  void TearDown() override { form_->Free(); }
  std::vector<std::string> Lines() {
    const auto v = form_->HelpMemo->Lines()->ToVector();
    return {v.begin(), v.end()};
  }
  // The cast is unchecked and relies on the memo being backed by a QPlainTextEdit.
  QPlainTextEdit* Memo() { return static_cast<QPlainTextEdit*>(vcl::detail::WidgetOf(form_->HelpMemo)); }
  // Matches the whole line, spaces included, and gives the first match, or -1 when there is none.
  int IndexOf(const std::string& line) {
    const auto lines = Lines();
    auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
  }
  // Closes the modal help window once it is up, from the event loop it runs.
  void CloseWhenShown(std::function<void()> before = {}) {
    // The inner name poll is a reference to the member poll_, not to this local, which is gone
    // once the function returns. Each run re-arms a copy of poll_ every millisecond until the form
    // reports itself modal, then runs the caller's step and closes the window, which lets
    // ShowModal return.
    std::function<void()> poll = [this, before, &poll = poll_] {
      if (!form_->Modal()) {
        QTimer::singleShot(1, poll);
        return;
      }
      if (before) before();
      vcl::detail::WidgetOf(form_)->close();
    };
    poll_ = poll;
    QTimer::singleShot(1, poll_);
  }
  THelpForm* form_ = nullptr;
  std::function<void()> poll_;
};

TEST_F(HelpWindow, HoldsSeventyLinesBeginningWithTheTitleBlock) {
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 70u);
  EXPECT_EQ(lines[0], "     ");
  EXPECT_EQ(lines[1], "ZORVEN");
  EXPECT_EQ(lines[2], "Version 1.00");
  EXPECT_EQ(lines[3], "Release date: 17 April 2002");
  EXPECT_EQ(lines[4], "");
  EXPECT_NE(lines[5].find("freeware"), std::string::npos);
  EXPECT_EQ(lines[6], "");
  EXPECT_EQ(lines[7], "");
  EXPECT_EQ(lines[8], std::string(17, ' '));
  for (std::size_t i = 66; i < 70; ++i) EXPECT_EQ(lines[i], "") << "four blank lines end the text";
}

TEST_F(HelpWindow, EachSectionHeadingIsUnderlinedWithHyphensAndTheSectionsComeInOrder) {
  const std::vector<std::string> headings{"DESCRIPTION:", "DISCLAIMER:", "DOWNLOAD:",    "TO INSTALL:",
                                          "USAGE :",      "CONTACT INFO:", "HISTORY:"};
  const auto lines = Lines();
  int previous = -1;
  for (const std::string& h : headings) {
    const int at = IndexOf(h);
    // Also catches a missing heading, since -1 is not greater than any earlier position.
    ASSERT_GT(at, previous) << h;
    ASSERT_LT(at + 1, 70);
    // The underline is as long as the heading, inner spaces included: "USAGE :" has seven
    // characters and so seven hyphens.
    EXPECT_EQ(lines[static_cast<std::size_t>(at + 1)], std::string(h.size(), '-')) << h;
    if (previous >= 0) {
      EXPECT_EQ(lines[static_cast<std::size_t>(at - 1)], "") << "a blank line before " << h;
    }
    previous = at;
  }
}

TEST_F(HelpWindow, TheQuotedLinesStandAsQuoted) {
  EXPECT_GE(IndexOf("      1.00     17 April 2002     First Release."), 0);
  EXPECT_GE(IndexOf("Tip :"), 0);
  const int description = IndexOf("DESCRIPTION:");
  const auto lines = Lines();
  EXPECT_NE(lines[static_cast<std::size_t>(description + 4)].find("every 2.5 seconds."), std::string::npos);
  const int download = IndexOf("DOWNLOAD:");
  // Searching backwards from position 0 can match at the very start alone, so this asks whether
  // the line begins with five spaces.
  EXPECT_EQ(lines[static_cast<std::size_t>(download + 2)].rfind("     ", 0), 0u) << "one indented line";
  const int history = IndexOf("HISTORY:");
  EXPECT_EQ(history + 2, IndexOf("      1.00     17 April 2002     First Release."));
}

TEST_F(HelpWindow, TrailingSpacesAndTabsSurviveTheDescription) {
  const auto lines = Lines();
  const auto trailing = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    // Lines made up of blanks alone, such as the first one, are left out of the count.
    return !l.empty() && l.find_first_not_of(" \t") != std::string::npos && (l.back() == ' ' || l.back() == '\t');
  });
  EXPECT_GE(trailing, 2);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return !l.empty() && l.back() == '\t'; }));
}

TEST_F(HelpWindow, TheWindowAndItsMemoAsDescribed) {
  form_->Show();
  const QWidget* w = vcl::detail::WidgetOf(form_);
  EXPECT_EQ(w->windowTitle(), QStringLiteral("ZORVEN Info"));
  EXPECT_EQ(form_->BorderStyle(), bsDialog);
  EXPECT_EQ(w->size(), QSize(459, 443));
  EXPECT_EQ(w->minimumSize(), w->maximumSize());
  EXPECT_FALSE(w->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(w->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_EQ(form_->Left(), 333);
  EXPECT_EQ(form_->Top(), 139);
  EXPECT_EQ(form_->Position(), poDesigned);
  EXPECT_EQ(w->palette().color(QPalette::Window), vcl::detail::ToQColor(clBtnFace));
  // The memo is not aligned to the form, so its own size counts: 457 by 441 inside 459 by 443
  // leaves two pixels free at the right and the bottom.
  EXPECT_EQ(Memo()->geometry(), QRect(0, 0, 457, 441));
  EXPECT_EQ(form_->HelpMemo->Align(), alNone);
  EXPECT_TRUE(Memo()->isReadOnly());
  EXPECT_EQ(Memo()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(Memo()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(Memo()->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_EQ(Memo()->palette().color(QPalette::Base), QColor(255, 255, 255));
  EXPECT_EQ(Memo()->font().pixelSize(), 11);
  EXPECT_EQ(form_->HelpMemo->TabOrder(), 0);
  // Qt settles activation and focus through events, so they are run before focus is checked.
  QApplication::processEvents();
  EXPECT_TRUE(form_->HelpMemo->Focused());
}

TEST_F(HelpWindow, TheTextScrollsDownToItsLastLineAndCannotBeChanged) {
  form_->Show();
  QApplication::processEvents();
  QScrollBar* bar = Memo()->verticalScrollBar();
  EXPECT_GT(bar->maximum(), 0) << "the text is longer than the memo";
  bar->setValue(bar->maximum());
  // Looks up the text near the bottom left corner. Block numbers count from 0 and ignore wrapping,
  // so 60 or more means one of the last ten of the 70 lines.
  EXPECT_TRUE(Memo()->cursorForPosition(QPoint(5, Memo()->viewport()->height() - 5)).block().blockNumber() >= 60);
  Memo()->setFocus();
  QTest::keyClicks(Memo(), "typed over");
  EXPECT_EQ(Lines().size(), 70u);
  EXPECT_EQ(Lines()[1], "ZORVEN");
}

TEST_F(HelpWindow, ShownAgainItIsTheSameWindowWhereTheUserLeftIt) {
  int scrolledTo = -1;
  // Must come before ShowModal, which does not return until the window closes. The captured locals
  // outlive the call for the same reason.
  CloseWhenShown([&] {
    QScrollBar* bar = Memo()->verticalScrollBar();
    bar->setValue(bar->maximum() / 2);
    scrolledTo = bar->value();
  });
  form_->ShowModal();
  // A position of 0 would make the later comparison pass even if the window had been reset to the
  // top.
  ASSERT_GT(scrolledTo, 0);
  EXPECT_FALSE(vcl::detail::WidgetOf(form_)->isVisible());
  int seen = -1;
  CloseWhenShown([&] { seen = Memo()->verticalScrollBar()->value(); });
  form_->ShowModal();
  EXPECT_EQ(seen, scrolledTo);
}

}  // namespace
