// The message boxes pxMessageBox shows (see App.h).
//
// Design. The toolkit's generic message box (its answers, its buttons'
// labels, its Escape) with a layout of this program's own, made when the box
// is first shown, after its labels are set: the text wrapped at a reading
// width (at its spaces, and anywhere in a stretch without one, TextWrap.h),
// shown whole in a label; a text whose lines would not fit about half the
// screen's height is shown in a read-only text field of a bounded size that
// wraps it the same way (anywhere when it holds a very long stretch without a
// blank) and scrolls. The box is at least as wide as its whole
// title (TitleFit.h) and lies inside the screen. Main thread.
#include "client/shell/App.h"

#include "client/shell/TextWrap.h"
#include "client/shell/TitleFit.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/msgdlg.h>
// After msgdlg.h, which declares its base.
#include <wx/generic/msgdlgg.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <memory>

namespace {

// A text longer than this is not measured line by line: at any reading width
// it makes more lines than a box shows without scrolling.
constexpr size_t LONGEST_MEASURED = 4000;

// The longest stretch of `text` without a blank or line break.
size_t longestWord(const wxString& text) {
  size_t longest = 0, run = 0;
  for (const wxUniChar c : text) {
    run = (c == ' ' || c == '\t' || c == '\n') ? 0 : run + 1;
    longest = std::max(longest, run);
  }
  return longest;
}

// Beyond this many characters without a blank, the field wraps anywhere: its
// toolkit's wrapping at words, else anywhere, takes time that grows with the
// square of such a stretch (some seconds for 10 KB).
constexpr size_t LONGEST_WORD_WRAPPED_AT_WORDS = 300;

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
  const wxRect screen = wxDisplay(0u).GetClientArea();
  const int textHeightBound = screen.GetHeight() / 2;

  // A text too long to measure scrolls in a box that can be made larger (a
  // box's kind is fixed when it is made, before its text can be measured).
  bool scrolls = text.length() > LONGEST_MEASURED;
  wxDialog::Create(m_parent, wxID_ANY, GetCaption(), wxDefaultPosition, wxDefaultSize,
                   wxDEFAULT_DIALOG_STYLE | (scrolls ? wxRESIZE_BORDER : 0));
  const int width = uiReadingWidth(this);
  wxString wrapped;
  if (!scrolls) {
    wrapped = uiWrapText(this, text, width);
    scrolls = static_cast<int>(wrapped.Freq('\n') + 1) * GetCharHeight() > textHeightBound;
  }

  auto* column = new wxBoxSizer(wxVERTICAL);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  // An icon only where the caller asked for one (the toolkit's generic box
  // does the same).
  const long icon = GetMessageDialogStyle() & wxICON_MASK & ~wxICON_NONE;
  if (icon != 0) {
    row->Add(new wxStaticBitmap(this, wxID_ANY, wxArtProvider::GetMessageBoxIcon(icon)),
             wxSizerFlags().Top().Border(wxRIGHT, 20));
  }
  if (scrolls) {
    // The field wraps at its own width, at spaces and else anywhere (a text
    // holding a very long stretch without one: anywhere), and scrolls down;
    // it is never wider than the text's reading width.
    const int bar = std::max(0, wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this));
    const long wrap = longestWord(text) > LONGEST_WORD_WRAPPED_AT_WORDS ? wxTE_CHARWRAP : wxTE_BESTWRAP;
    auto* field = new wxTextCtrl(this, wxID_ANY, text, wxDefaultPosition, wxSize(width + bar + 16, textHeightBound),
                                 wxTE_MULTILINE | wxTE_READONLY | wrap, wxDefaultValidator, "messageScroll");
    field->SetInsertionPoint(0);
    row->Add(field, 1, wxEXPAND);
  } else {
    auto* label = new wxStaticText(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, "messageText");
    label->SetLabelText(wrapped);
    row->Add(label, 0, wxALIGN_CENTER_VERTICAL);
  }
  column->Add(row, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);
  addButtons(column);
  SetSizerAndFit(column);
  uiFitTitle(this);
  // A title wider than the screen (none of this program's) is cut rather
  // than the box leaving the screen.
  if (GetSize().GetWidth() > screen.GetWidth()) {
    SetMinSize(wxSize(screen.GetWidth(), GetMinSize().GetHeight()));
    SetSize(screen.GetWidth(), GetSize().GetHeight());
  }
  Centre(wxBOTH);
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
