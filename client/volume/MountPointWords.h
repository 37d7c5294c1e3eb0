// A mount point's problem in words: the platform says what is wrong with the
// folder (a kind and its values); this gives the sentence, a template of the
// catalogues filled with the folder, so the window that shows it finds the
// template's entry and shows it in the chosen language. The system's own
// words (English) stand only in brackets.
#pragma once

#include "platform/FuseMount.h"

#include <string>

namespace PxVolume {

// Empty when there is no problem.
std::string mountPointWords(const Platform::MountPointProblem& problem);

// The mount point's problem in words (empty when it is ready); with `create`
// true a missing folder is made first (Platform::prepareMountPoint).
std::string prepareMountPoint(const std::string& mountPoint, bool create = true);

}  // namespace PxVolume
