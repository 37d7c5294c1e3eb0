// The sign-in window's fields that the administrator's configuration file
// sets. The settings merge lets every key that "config.xml" carries win over
// the stored one, so a value typed into such a field would be stored and
// then never used: the field shows the file's value instead, greyed, its
// tooltip and the note under the mount point saying why.
#include "client/windows/SignInWindow.h"

#include "client/settings/ConfigFile.h"
#include "client/windows/WindowHelpers.h"
#include "connector/Constants.h"
#include "connector/UiText.h"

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
};

const char kFixedTip[] = PX_TR("Set by your administrator in config.xml: it cannot be changed here");

}  // namespace

void MyDialog::showFixedSettings() {
  const Quovan::RecordList file = Quovan::Util::readXml(Quovan::QUOVAN_CONFIG);
  const Quovan::Record none;
  const Quovan::Record& fixed = !file.empty() && file[0] ? *file[0] : none;
  bool anyFixed = false;
  for (wxWindow* child : GetChildren()) {
    // A checked cast: wxDynamicCast downcasts before it checks.
    auto* field = dynamic_cast<wxTextCtrl*>(child);
    if (field == nullptr) continue;
    const FixedField* match = nullptr;
    for (const FixedField& f : kFields)
      if (f.id == field->GetId()) match = &f;
    if (match == nullptr) continue;
    auto it = fixed.find(*match->key);
    auto known = m_fixedFields.find(field);
    if (it != fixed.end()) {
      anyFixed = true;
      if (known == m_fixedFields.end()) m_fixedFields.emplace(field, field->GetToolTipText());
      field->ChangeValue(uiFromUtf8(it->second));
      field->Enable(false);
      field->SetToolTip(uiTr(kFixedTip));
    } else if (known != m_fixedFields.end()) {
      // No longer in the file: the user's own again.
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
  }
}
