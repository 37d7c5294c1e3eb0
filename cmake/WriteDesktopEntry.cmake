# Run by `cmake --install`: writes the desktop entry with the program's path
# under the prefix of this install (CMAKE_INSTALL_PREFIX as the install sees
# it, so `--prefix` is honoured). Set before: PX_ENTRY_TEMPLATE (the entry
# with @PX_PROGRAM@), PX_ENTRY_FILE (where to write it), PX_ENTRY_BINDIR (the
# program's folder, relative to the prefix or absolute).
set(_bindir "${PX_ENTRY_BINDIR}")
if(NOT IS_ABSOLUTE "${_bindir}")
  set(_bindir "${CMAKE_INSTALL_PREFIX}/${_bindir}")
endif()
set(_program "${_bindir}/wendrix")
# The entry format splits Exec at blanks: a path holding a blank or one of
# its reserved characters is quoted, with \ " ` $ escaped inside the quotes.
if(_program MATCHES "[ \t\"`$\\\\]")
  string(REPLACE "\\" "\\\\" _program "${_program}")
  string(REPLACE "\"" "\\\"" _program "${_program}")
  string(REPLACE "`" "\\`" _program "${_program}")
  string(REPLACE "$" "\\$" _program "${_program}")
  set(_program "\"${_program}\"")
endif()
file(READ "${PX_ENTRY_TEMPLATE}" _entry)
string(REPLACE "@PX_PROGRAM@" "${_program}" _entry "${_entry}")
file(WRITE "${PX_ENTRY_FILE}" "${_entry}")
