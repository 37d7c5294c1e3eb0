// The three small dialogs that finish a sign-in the engine cannot complete by
// itself: the security code (second factor), the device authorisation code
// and the expired device session. Each is created once, hidden, and raised by
// its thread event, which the engine posts through the event bridge; the
// answer goes back to the application's setupDrive2FA / setupDrive.
//
// Code fields are emptied as soon as they are read, so a code never stays on
// screen or in a control after use; codes are never logged.
#pragma once

class TextPane;
class wxHyperlinkCtrl;
class wxSizer;
class wxStaticText;

#include <wx/dialog.h>

// Hides every sign-in window that is open (settings, security code, device
// code, expired session, proxy): called once a sign-in has succeeded.
void closeSignInWindows();

// Hides the security-code dialog once no sign-in waits for a code: the one
// it was raised for failed, went through or was replaced by another, and a
// code typed into it would reach no sign-in.
void closeCodeDialogWithoutSignIn();

class wxThreadEvent;

enum {
  ID_2FA_CODE = 20011,
  ID_DEV_AUTH_CODE = 20012,
  ID_DEV_AUTH_MESSAGE = 20013,
  ID_WEBSITE_LINK = 20014
};

// The path below the server address of the web page where devices are approved.
inline const char DEVICE_APPROVAL_PAGE[] = "/ui/core/index.html#sets-devi.";

// What the three dialogs share: dialogs of the sign-in window (their parent)
// in the standard style, hidden by Cancel and the close box (destroyed
// instead while the application exits). One of them is open at a time: the
// one a sign-in asks for now. OK and the show event are each dialog's own.
// Each clears its global reference when it goes (also with its parent).
class SignInStepDialog : public wxDialog {
 public:
  SignInStepDialog(wxWindow* parent, const wxString& title);

  virtual void onOK(wxCommandEvent& event) = 0;
  void onExit(wxCommandEvent& event);
  void onCloseWindow(wxCloseEvent& event);

 protected:
  // Sets the dialog's sizer, fits the dialog to it inside the screen and
  // centres it.
  void placeSizer(wxSizer* top);
  // Cancel and the close box: hide, or destroy while the application exits.
  void hideOrDestroy();
  // Hides the other two dialogs (a step a sign-in no longer waits for) and
  // brings this one to the front.
  void showAlone();

 private:
  wxDECLARE_EVENT_TABLE();
};

class My2FADialog : public SignInStepDialog {
 public:
  My2FADialog(wxWindow* parent, const wxString& title);
  ~My2FADialog() override;

  void OnShowDialog(wxThreadEvent& event);
  void onOK(wxCommandEvent& event) override;
};

// The server's message (any length, with or without spaces) is shown in a
// pane of whole lines that scrolls when the screen leaves too little room;
// the code field, the link and the buttons below it always show.
class DevAuthDialog : public SignInStepDialog {
 public:
  DevAuthDialog(wxWindow* parent, const wxString& title);
  ~DevAuthDialog() override;

  void OnShowDialog(wxThreadEvent& event);
  void onOK(wxCommandEvent& event) override;

 private:
  // The widest the texts are laid out before they wrap.
  static constexpr int kWrapWidth = 400;
  wxStaticText* m_heading = nullptr;
  TextPane* m_message = nullptr;
};

class DevSessionTimeoutDialog : public SignInStepDialog {
 public:
  DevSessionTimeoutDialog(wxWindow* parent, const wxString& title);
  ~DevSessionTimeoutDialog() override;

  void OnShowDialog(wxThreadEvent& event);
  void onOK(wxCommandEvent& event) override;
  // Fills the message and the link from the stored settings of now.
  void refresh();

 private:
  // The widest the heading and the message are laid out before they wrap.
  static constexpr int kWrapWidth = 420;
  wxStaticText* m_heading = nullptr;
  TextPane* m_message = nullptr;
  wxHyperlinkCtrl* m_link = nullptr;
};
