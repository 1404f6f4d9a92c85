/*
 * Turns what the user typed into one port of the census, or into a message and an exit status that
 * say why not. ChoosePort tries an exact name, then a list position, then a part of a name, and
 * the first rule that gives one port wins. ListLine prints the numbers the second rule accepts.
 */
#include "session/Ports.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "session/Status.h"

namespace session {
namespace {

std::string Lower(std::string s) {
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char above 0x7f can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Candidates(const std::vector<const midi::Port*>& ports) {
  std::string list;
  for (const midi::Port* p : ports) list += "\n  " + p->Name + " (" + midi::SystemName(p->On) + ")";
  return list;
}

}  // namespace

std::string ListLine(std::size_t Number, const midi::Port& Port) {
  char head[32];
  std::snprintf(head, sizeof head, "%3zu  %-5s  ", Number, midi::SystemName(Port.On));
  return head + Port.Name;
}

Choice ChoosePort(const std::vector<midi::Port>& Ports, const std::string& Wanted) {
  Choice c;
  for (const midi::Port& p : Ports) {
    if (p.Name == Wanted) {
      c.Found = true;
      c.Port = p;
      return c;
    }
  }
  if (!Wanted.empty() && std::all_of(Wanted.begin(), Wanted.end(), [](unsigned char d) { return std::isdigit(d); })) {
    const unsigned long n = std::strtoul(Wanted.c_str(), nullptr, 10);
    // A number outside the list is no error yet: with three ports, "12" goes on to be sought as a
    // part of a name.
    if (n >= 1 && n <= Ports.size()) {
      c.Found = true;
      c.Port = Ports[n - 1];
      return c;
    }
  }
  std::vector<const midi::Port*> matches;
  const std::string want = Lower(Wanted);
  for (const midi::Port& p : Ports) {
    // An empty string is found in every name, so an empty want is kept from matching.
    if (!want.empty() && Lower(p.Name).find(want) != std::string::npos) matches.push_back(&p);
  }
  if (matches.size() == 1) {
    c.Found = true;
    c.Port = *matches.front();
    return c;
  }
  if (matches.empty()) {
    std::vector<const midi::Port*> all;
    for (const midi::Port& p : Ports) all.push_back(&p);
    c.Error = "no input port is called '" + Wanted + "'" +
              (all.empty() ? std::string("; there is none (is a JACK server running?)")
                           : "; the ports are:" + Candidates(all));
    c.Exit = kExitUnavailable;
  } else {
    c.Error = "'" + Wanted + "' names more than one port; say which:" + Candidates(matches);
    c.Exit = kExitUsage;
  }
  return c;
}

}  // namespace session
