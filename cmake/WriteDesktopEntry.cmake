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
# The entry format reads Exec in two steps: first as a string value (a
# backslash written twice stands for one), then as a command line split at
# blanks. A path holding a blank or one of the command line's reserved
# characters is therefore quoted, with \ " ` $ taking a backslash inside the
# quotes, and every backslash is then doubled for the string step. A % starts
# a field code anywhere in the line: a literal one is written %%. A line feed
# cannot be written in an entry at all.
if(_program MATCHES "[\r\n]")
  message(FATAL_ERROR "The program's path holds a line break; no desktop entry can start it: ${_program}")
endif()
if(_program MATCHES "[ \t\"'\\\\><~|&;$*?#()`]")
  string(REPLACE "\\" "\\\\" _program "${_program}")
  string(REPLACE "\"" "\\\"" _program "${_program}")
  string(REPLACE "`" "\\`" _program "${_program}")
  string(REPLACE "$" "\\$" _program "${_program}")
  set(_program "\"${_program}\"")
  string(REPLACE "\\" "\\\\" _program "${_program}")
endif()
string(REPLACE "%" "%%" _program "${_program}")
file(READ "${PX_ENTRY_TEMPLATE}" _entry)
string(REPLACE "@PX_PROGRAM@" "${_program}" _entry "${_entry}")
file(WRITE "${PX_ENTRY_FILE}" "${_entry}")
