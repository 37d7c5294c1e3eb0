// The mark of a user-facing text that is looked up in the translation
// catalogues somewhere other than where it is written: a constant, a table
// entry, a text a lower layer hands to a window that translates it. The mark
// changes nothing; it lets the catalogue's completeness test find the text
// (beside the literal arguments of the translation calls themselves).
#pragma once

#define PX_TR(text) text
