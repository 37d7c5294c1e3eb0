// The proxy dialog: a holder of the HTTP proxy switch, server, port, user and
// password that the sign-in window reads when it submits. It stores nothing
// itself; each opening through the sign-in window's link loads it from the
// settings in force. The window stores only the values changed since that
// load (changedKeys): a dialog never opened, or shown and left as loaded,
// keeps the stored proxy, and a value the administrator's files show is not
// stored as the user's. Created once, hidden, and kept for the life of the
// process.
//
// Cancel, the close box and Escape give up what was typed since the dialog
// was loaded: the box and the fields go back to what loadData showed (the
// stored proxy), so the next sign-in stores the proxy as it was stored. Only
// Ok keeps what was typed. The sign-in window hidden (closed, or gone after
// its sign-in) closes it as Cancel does.
#pragma once

#include "connector/Record.h"

#include <wx/dialog.h>

#include <string>
#include <vector>

class wxCheckBox;
class wxTextCtrl;

enum {
  ID_PROXY_SERVER = 20006,
  ID_PROXY_PORT = 20007,
  ID_PROXY_USER = 20008,
  ID_PROXY_PASSWORD = 20009,
  ID_PROXY_ENABLE = 20010
};

class ProxyDialog : public wxDialog {
 public:
  // A dialog of the sign-in window (`parent`); it clears gs_proxyDialog
  // when it goes (also with its parent).
  ProxyDialog(wxWindow* parent, const wxString& title);
  ~ProxyDialog() override;

  // Shows record 0 of the settings; an empty list disables the fields. A
  // proxy loaded as on has its fields editable. What it shows is what Cancel
  // goes back to.
  void loadData(Quovan::RecordList& settings);
  // Unchecks the box, empties and disables the four fields.
  void disableFields();
  // The settings keys (HTTP_PROXY_ENABLED and the four values) whose shown
  // value differs from what the last load showed; none before any load.
  std::vector<std::string> changedKeys() const;

  // Read directly by the sign-in window's submission.
  wxCheckBox* m_enableProxy = nullptr;
  wxTextCtrl* m_proxyServer = nullptr;
  wxTextCtrl* m_proxyPort = nullptr;
  wxTextCtrl* m_proxyUser = nullptr;
  wxTextCtrl* m_proxyPassword = nullptr;

  void onOK(wxCommandEvent& event);
  void onExit(wxCommandEvent& event);
  void onCloseWindow(wxCloseEvent& event);
  void onCheckboxClick(wxCommandEvent& event);
  void onParentShown(wxShowEvent& event);

 private:
  void enableFields(bool enable);

  // What loadData showed (or the empty, unchecked state before any load).
  struct Shown {
    bool on = false;
    wxString server, port, user, password;
  };
  Shown currentValues() const;
  void showValues(const Shown& values);
  Shown m_loaded;

  wxDECLARE_EVENT_TABLE();
};
