// The sign-in window's fields that the administrator's configuration file
// sets. The settings merge lets every key that "config.xml" carries win over
// the stored one, so a value typed into such a field (or a language chosen)
// would be stored and then never used: the field shows the file's value
// instead, greyed, its tooltip and the note under the mount point saying
// why. A submission keeps the stored value of such a field: the file's value
// is the administrator's, not the user's.
#include "client/windows/SignInWindow.h"

#include "client/settings/ConfigFile.h"
#include "client/shell/App.h"
#include "client/windows/WindowHelpers.h"
#include "connector/Constants.h"
#include "connector/UiText.h"

#include <wx/choice.h>
#include <wx/clntdata.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

namespace {

struct FixedField {
  const std::string* key;
  int id;
};

// The fields of both pages that a setting of the file can fix.
const FixedField kFields[] = {
    {&Quovan::URL_KEY, ID_PWD_SERVER_URL},   {&Quovan::URL_KEY, ID_DEV_SERVER_URL},
    {&Quovan::PROFILE_KEY, ID_PWD_ACCOUNT},  {&Quovan::PROFILE_KEY, ID_DEV_ACCOUNT},
    {&Quovan::MOUNTPOINT_KEY, ID_MOUNT_POINT},
    {&Quovan::CURRENT_LANGUAGE, ID_PWD_LANGUAGE}, {&Quovan::CURRENT_LANGUAGE, ID_DEV_LANGUAGE},
};

const char kFixedTip[] = PX_TR("Set by your administrator in config.xml: it cannot be changed here");

// Shows the file's value in a field or a language choice (whose entries
// carry the catalogue's name of their language); false for another control.
bool showValue(wxWindow* control, const std::string& value) {
  // Checked casts: wxDynamicCast downcasts before it checks.
  if (auto* text = dynamic_cast<wxTextCtrl*>(control)) {
    text->ChangeValue(uiFromUtf8(value));
    return true;
  }
  auto* choice = dynamic_cast<wxChoice*>(control);
  if (choice == nullptr) return false;
  for (unsigned i = 0; i < choice->GetCount(); ++i) {
    auto* language = dynamic_cast<wxStringClientData*>(choice->GetClientObject(i));
    if (language != nullptr && uiToUtf8(language->GetData()) == value) choice->SetSelection(static_cast<int>(i));
  }
  return true;
}

}  // namespace

void MyDialog::showFixedSettings() {
  const Quovan::RecordList file = Quovan::Util::readXml(Quovan::QUOVAN_CONFIG);
  const Quovan::Record none;
  const Quovan::Record& fixed = !file.empty() && file[0] ? *file[0] : none;
  bool anyFixed = false;
  for (wxWindow* field : GetChildren()) {
    const FixedField* match = nullptr;
    for (const FixedField& f : kFields)
      if (f.id == field->GetId()) match = &f;
    if (match == nullptr) continue;
    auto it = fixed.find(*match->key);
    auto known = m_fixedFields.find(field);
    if (it != fixed.end()) {
      if (!showValue(field, it->second)) continue;
      anyFixed = true;
      if (known == m_fixedFields.end()) m_fixedFields.emplace(field, field->GetToolTipText());
      field->Enable(false);
      field->SetToolTip(uiTr(kFixedTip));
    } else if (known != m_fixedFields.end()) {
      // No longer in the file: the user's own again (a language choice
      // shows the language in force, the user's own).
      if (dynamic_cast<wxChoice*>(field) != nullptr) showValue(field, wxGetApp().getCurrentLanguage());
      field->Enable(true);
      field->SetToolTip(known->second);
      m_fixedFields.erase(known);
    }
  }
  bool changed = false;
  for (wxWindow* part : m_fixedNoteParts) {
    // Only the shown page's note: the other page stays hidden whole.
    const bool onShownPage = m_mainSizer->IsShown(m_useDeviceCode ? m_devAuthPageSizer : m_pwdPageSizer) &&
                             (m_useDeviceCode ? m_devAuthPageSizer : m_pwdPageSizer)->GetItem(part, true) != nullptr;
    const bool show = anyFixed && onShownPage;
    if (part->IsShown() != show) {
      part->Show(show);
      changed = true;
    }
  }
  if (changed && GetSizer() != nullptr) {
    m_mainSizer->Layout();
    GetSizer()->Fit(this);
    uiKeepInsideScreen(this);
  }
}

std::vector<std::string> MyDialog::fixedKeys(wxSizer* page) const {
  std::vector<std::string> keys;
  for (const auto& fixed : m_fixedFields) {
    if (page != nullptr && page->GetItem(fixed.first, true) == nullptr) continue;
    for (const FixedField& f : kFields)
      if (f.id == fixed.first->GetId()) keys.push_back(*f.key);
  }
  return keys;
}
