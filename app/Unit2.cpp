/*
 * Ties the help window's class to its embedded form description, from which the constructor builds
 * it.
 */
#include "Unit2.h"

#include "Unit2.dfm.inc"

THelpForm* HelpForm = nullptr;

namespace {

const TResourceRegistration kFormResource("THELPFORM", Unit2_dfm, Unit2_dfm_size);

const TFieldInfo kFields[] = {
    PublishedField<&THelpForm::HelpMemo>("HelpMemo"),
};

}  // namespace

const TClassInfo THelpForm::StaticClass{"THelpForm", &TForm::StaticClass, nullptr, {}, kFields};

// HelpMemo is null until this call loads the form.
THelpForm::THelpForm(TComponent* Owner) : TForm(Owner) { InitInheritedComponent(); }
