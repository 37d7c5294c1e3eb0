// The mark of a user-facing text that is looked up in the translation
// catalogues somewhere other than where it is written: a constant, a table
// entry, a text a lower layer hands to a window that translates it. The mark
// changes nothing; it lets the catalogue's completeness test find the text
// (beside the literal arguments of the translation calls themselves).
//
// A text composed with names, paths or figures is written as a template with
// "%s" for each of them and filled by fillText: a window finds the template's
// catalogue entry by the shown text (PoManager::getShownTranslation) and shows
// the translation filled with the same values.
#pragma once

#include "platform/TextMark.h"

#define PX_TR(text) text

namespace Quovan {

using Platform::fillText;

}  // namespace Quovan
