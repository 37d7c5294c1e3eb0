// The rules for the names of the volume's entries, in one place.
//
// Local-only names. An entry whose name is local-only lives in the cache
// alone and never reaches the server: Office lock files ("~$..."), dot files
// (".env", ".git"), editor temporaries ("*.tmp"), InDesign lock files
// ("*.idlk") and Office's autosave companions ("Book.xlsx.sb-5a1-Xy"); so
// does everything inside a folder whose name is local-only. Such a name
// exists on the volume exactly when its cache copy exists: it is listed
// from the cache folder, its attributes come from the copy and it opens the
// copy. A server entry of such a name (made by another computer or the web)
// is neither listed nor reachable, so nothing done here reads, replaces or
// removes it (a folder holding one is not empty).
//
// Names from the server. A name that cannot be one entry of a folder ("",
// ".", "..", or holding "/", a backslash or NUL) is left out of listings.
//
// New names. A name made here (create, make-folder, rename target) that the
// server cannot hold as it is spelled is refused: a backslash (a separator
// on other systems, which would put the entry elsewhere), a control character
// (U+0001-U+001F, U+007F: the server's listings drop it, so the name other
// clients see would not be the one made), blanks at its edges.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <string>

namespace EntryNames {

// The name alone stays local (see above).
bool isLocalOnlyName(const std::string& name);

// A name the server lists can be one entry of a folder.
bool isServerEntryName(const std::string& name);

// Why a new name is refused; None when it may be made.
enum class NewNameRefusal { None, Backslash, ControlCharacter, BlankEdge };
NewNameRefusal refusalOfNewName(const std::string& name);
// What the user is told about a refused name (`path` as the program gave it,
// its control characters shown as "?").
std::string refusalText(NewNameRefusal refusal, const std::string& path);

// An Office lock file's name ("~$" + document name).
bool isOfficeLockName(const std::string& name);
// The document name a lock file stands for (the text after "~$"); empty when
// it names no document: nothing after "~$", ".", "..", or a separator in it.
std::string officeLockDocumentName(const std::string& lockName);

}  // namespace EntryNames
