/*
 * Gives the windows one place for text conversion, translation, heading layout, focus and Escape
 * handling. Translated and composed texts pass through the UTF-8 conversions here, and the engine,
 * product name and uiTr are reached through the application object, which must therefore exist
 * before they are called.
 */
#include "client/windows/WindowHelpers.h"

#include <wx/msgdlg.h>

#include "client/shell/App.h"
#include "client/engine/Engine.h"

#include <wx/event.h>
#include <wx/font.h>
#include <wx/intl.h>
#include <wx/arrstr.h>
#include <wx/stattext.h>
#include <wx/toplevel.h>
#include <wx/window.h>

#include <algorithm>

Pexoria& uiEngine() { return *wxGetApp().m_engine; }

wxString uiProductName() { return uiFromUtf8(wxGetApp().m_productName); }

wxString uiTr(const std::string& text) { return wxGetApp().getTranslation(text); }

wxString uiShown(const std::string& text) { return uiFromUtf8(gs_pomanager.getShownTranslation(text)); }

std::string uiToUtf8(const wxString& text) {
  // The buffer must live until the copy is made. Its length is passed along, so a null character
  // inside the text does not cut the result short.
  const wxScopedCharBuffer buffer = text.utf8_str();
  return std::string(buffer.data(), buffer.length());
}

// Bytes that are not valid UTF-8 give an empty string.
wxString uiFromUtf8(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }

void uiSettingsNotSaved() {
  pxMessageBox(uiTr("The settings could not be saved; the previous settings are kept. The log file tells why."),
               uiTr("Settings Not Saved"), wxOK | wxICON_ERROR);
}

void uiMakeHeading(wxWindow* label) {
  wxFont font = label->GetFont();
  font.SetPointSize(10);
  font.SetWeight(wxFONTWEIGHT_BOLD);
  label->SetFont(font);
  // Only after SetFont, since the fit measures with the label's current font.
  uiFitHeading(label);
}

void uiFitHeading(wxWindow* label) {
  auto* text = dynamic_cast<wxStaticText*>(label);
  const wxString shown = text != nullptr ? text->GetLabelText() : label->GetLabel();
  wxSize needed;
  // The '\0' turns off wxSplit's escape character, so a backslash before a line break stays text
  // and the line still splits.
  for (const wxString& line : wxSplit(shown, '\n', '\0')) {
    // An empty line is measured by "Ag" so that it keeps its height. Lines of 120x16 and 90x16
    // need 121x32 with the extra pixel.
    const wxSize extent = label->GetTextExtent(line.empty() ? wxString("Ag") : line);
    needed.x = std::max(needed.x, extent.x);
    needed.y += extent.y;
  }
  // One pixel more, as the toolkit adds to a label's own measure: without it
  // a line exactly as wide as its room may wrap.
  needed.x += 1;
  label->SetMinSize(wxDefaultSize);
  // Drops the cached best size; otherwise the measure of an earlier text could win in IncTo, which
  // keeps the larger width and height.
  label->InvalidateBestSize();
  needed.IncTo(label->GetBestSize());
  label->SetMinSize(needed);
}

void uiBringToFront(wxWindow* window) {
  if (window == nullptr) return;
  if (auto* top = dynamic_cast<wxTopLevelWindow*>(window)) top->Iconize(false);
  window->SetFocus();
  window->Raise();
  window->Show(true);
  for (wxWindow* child : window->GetChildren()) {
    // Hidden dialogs stay hidden. With several open, the last in the child list gets the focus.
    if (!child->IsTopLevel() || !child->IsShown()) continue;
    child->Raise();
    child->SetFocus();
  }
}

wxSize uiFieldSize(wxWindow* window) {
  // A sample 250 wide gives 320, the minimum; one 300 wide gives 340.
  return wxSize(std::max(320, window->GetTextExtent("/home/firstname.lastname/cloudmount").GetWidth() + 40), -1);
}

void uiCloseOnEscape(wxWindow* window) {
  window->Bind(wxEVT_CHAR_HOOK, [window](wxKeyEvent& event) {
    if (event.GetKeyCode() == WXK_ESCAPE && !event.HasAnyModifiers()) {
      window->Close();
      return;
    }
    // Without Skip the hook would swallow every other key, and nothing could be typed in the
    // window.
    event.Skip();
  });
}

wxString uiLanguageName(const std::string& language) {
  // The toolkit knows each language's own name ("german" -> "Deutsch").
  const wxLanguageInfo* info = wxLocale::FindLanguageInfo(uiFromUtf8(language));
  return info && !info->DescriptionNative.empty() ? info->DescriptionNative : uiFromUtf8(language);
}

