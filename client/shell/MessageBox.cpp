// The message boxes pxMessageBox shows (see App.h).
//
// Design. The toolkit's generic message box (its answers, its buttons'
// labels, its Escape) with a layout of this program's own, made when the box
// is first shown, after its labels are set: the text in a pane (TextPane.h)
// that breaks it into lines at a reading width (at its spaces, and anywhere
// in a stretch without one, never a character added) and shows as many whole
// lines as the screen leaves room for above the buttons; a longer text
// scrolls by whole lines under a scroll bar of its own. The box is at least
// as wide as its whole title (TitleFit.h), lies inside the screen and is
// centred on it (ScreenFit.h). Main thread.
#include "client/shell/App.h"

#include "client/shell/ScreenFit.h"
#include "client/shell/TextPane.h"
#include "client/shell/TextWrap.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/msgdlg.h>
// After msgdlg.h, which declares its base.
#include <wx/generic/msgdlgg.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>

#include <memory>

namespace {

class WrappedMessageDialog : public wxGenericMessageDialog {
 public:
  using wxGenericMessageDialog::wxGenericMessageDialog;
  bool Show(bool show = true) override {
    if (show) build();
    return wxGenericMessageDialog::Show(show);
  }
  int ShowModal() override {
    build();
    // Past wxGenericMessageDialog::ShowModal, which would make its own contents.
    return wxDialog::ShowModal();
  }

 private:
  void build();
  void addButtons(wxSizer* column);
  bool m_built = false;
};

void WrappedMessageDialog::build() {
  if (m_built) return;
  m_built = true;
  wxString text = GetMessage();
  if (!GetExtendedMessage().empty()) text += "\n\n" + GetExtendedMessage();
  wxDialog::Create(m_parent, wxID_ANY, GetCaption(), wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE);

  auto* column = new wxBoxSizer(wxVERTICAL);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  // An icon only where the caller asked for one (the toolkit's generic box
  // does the same).
  const long icon = GetMessageDialogStyle() & wxICON_MASK & ~wxICON_NONE;
  if (icon != 0) {
    row->Add(new wxStaticBitmap(this, wxID_ANY, wxArtProvider::GetMessageBoxIcon(icon)),
             wxSizerFlags().Top().Border(wxRIGHT, 20));
  }
  auto* pane = new TextPane(this, wxID_ANY, "messageText");
  pane->setText(text, uiReadingWidth(this));
  row->Add(pane, 0, wxALIGN_CENTER_VERTICAL);
  column->Add(row, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);
  addButtons(column);
  SetSizer(column);
  uiFitInsideScreen(this, pane);
}

void WrappedMessageDialog::addButtons(wxSizer* column) {
  const long style = GetMessageDialogStyle();
  auto* buttons = new wxStdDialogButtonSizer;
  wxButton* preferred = nullptr;
  const auto add = [&](wxWindowID id, const wxString& label, bool isDefault) {
    auto* button = new wxButton(this, id, label);
    buttons->AddButton(button);
    if (isDefault) preferred = button;
  };
  if (style & wxYES_NO) {
    add(wxID_YES, GetYesLabel(), !(style & wxNO_DEFAULT) && !(style & wxCANCEL_DEFAULT));
    add(wxID_NO, GetNoLabel(), (style & wxNO_DEFAULT) != 0);
  } else {
    add(wxID_OK, GetOKLabel(), !(style & wxCANCEL_DEFAULT));
  }
  if (style & wxCANCEL) add(wxID_CANCEL, GetCancelLabel(), (style & wxCANCEL_DEFAULT) != 0);
  buttons->Realize();
  column->Add(buttons, 0, wxEXPAND | wxALL, 10);
  if (preferred != nullptr) {
    preferred->SetDefault();
    preferred->SetFocus();
  }
}

}  // namespace

std::unique_ptr<wxMessageDialogBase> pxMakeMessageDialog(const wxString& message, const wxString& caption,
                                                         long style) {
  auto dialog = std::make_unique<WrappedMessageDialog>(nullptr, message, caption, style | wxCENTRE);
  // The toolkit's stock labels follow its own catalogue, not the language
  // chosen here: the buttons get ours.
  const auto tr = [](const char* text) { return Quovan::MyApp::getTranslation(text); };
  if (style & wxYES_NO) {
    if (style & wxCANCEL)
      dialog->SetYesNoCancelLabels(tr("Yes"), tr("No"), tr("Cancel"));
    else
      dialog->SetYesNoLabels(tr("Yes"), tr("No"));
  } else if (style & wxCANCEL) {
    dialog->SetOKCancelLabels(tr("OK"), tr("Cancel"));
  } else {
    dialog->SetOKLabel(tr("OK"));
  }
  return dialog;
}

std::unique_ptr<wxDialog> pxMakeMessageBox(const wxString& message, const wxString& caption, long style) {
  return pxMakeMessageDialog(message, caption, style);
}
