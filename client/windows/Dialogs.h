// The three small dialogs that finish a sign-in the engine cannot complete by
// itself: the security code (second factor), the device authorisation code
// and the expired device session. Each is created once, hidden, and raised by
// its thread event, which the engine posts through the event bridge; the
// answer goes back to the application's setupDrive2FA / setupDrive.
//
// Code fields are emptied as soon as they are read, so a code never stays on
// screen or in a control after use; codes are never logged.
#pragma once

class wxHyperlinkCtrl;
class wxStaticText;

#include <wx/dialog.h>

// Hides every sign-in window that is open (settings, security code, device
// code, expired session, proxy): called once a sign-in has succeeded.
void closeSignInWindows();

class wxThreadEvent;

enum {
  ID_2FA_CODE = 20011,
  ID_DEV_AUTH_CODE = 20012,
  ID_DEV_AUTH_MESSAGE = 20013,
  ID_WEBSITE_LINK = 20014
};

// The path below the server address of the web page where devices are approved.
inline const char DEVICE_APPROVAL_PAGE[] = "/ui/core/index.html#sets-devi.";

class My2FADialog : public wxDialog {
 public:
  explicit My2FADialog(const wxString& title);
  ~My2FADialog() override;

  void OnShowDialog(wxThreadEvent& event);
  void onOK(wxCommandEvent& event);
  void onExit(wxCommandEvent& event);
  void onCloseWindow(wxCloseEvent& event);

 private:
  wxDECLARE_EVENT_TABLE();
};

class DevAuthDialog : public wxDialog {
 public:
  explicit DevAuthDialog(const wxString& title);
  ~DevAuthDialog() override;

  void OnShowDialog(wxThreadEvent& event);
  void onOK(wxCommandEvent& event);
  void onExit(wxCommandEvent& event);
  void onCloseWindow(wxCloseEvent& event);

 private:
  wxDECLARE_EVENT_TABLE();
};

class DevSessionTimeoutDialog : public wxDialog {
 public:
  explicit DevSessionTimeoutDialog(const wxString& title);
  ~DevSessionTimeoutDialog() override;

  void OnShowDialog(wxThreadEvent& event);
  void onOK(wxCommandEvent& event);
  void onExit(wxCommandEvent& event);
  void onCloseWindow(wxCloseEvent& event);
  // Fills the message and the link from the stored settings of now.
  void refresh();

 private:
  wxStaticText* m_message = nullptr;
  wxHyperlinkCtrl* m_link = nullptr;
  wxDECLARE_EVENT_TABLE();
};
