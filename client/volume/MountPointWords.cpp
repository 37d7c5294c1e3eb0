/*
 * Turns the platform's finding about a mount point into one sentence for the user. The kind picks
 * a template, and the problem's folder, command or system words fill its places. An empty text
 * means that nothing is wrong, so callers test the result for emptiness before they show it.
 */
#include "client/volume/MountPointWords.h"

#include "connector/UiText.h"

namespace PxVolume {

std::string mountPointWords(const Platform::MountPointProblem& problem) {
  using Kind = Platform::MountPointProblem::Kind;
  using Quovan::fillText;
  const std::string& folder = problem.folder;
  switch (problem.kind) {
    case Kind::None:
      // The FUSE thread, finding this empty after a failed mount, words the refusal itself.
      return std::string();
    case Kind::NotFullPath:
      return fillText(PX_TR("The mount point “%s” is not a full path of a folder"), {folder});
    case Kind::LeftMounted:
      // The values stand in the order of the template's places: the folder, then the command to
      // run.
      return fillText(PX_TR("The folder “%s” is a drive left mounted by a program that has ended. Run “%s” and try "
                            "again"),
                      {folder, problem.command});
    case Kind::CannotUse:
      return fillText(PX_TR("The folder “%s” cannot be used (%s)"), {folder, problem.systemWords});
    case Kind::Missing:
      return fillText(PX_TR("The folder “%s” does not exist"), {folder});
    case Kind::CannotCreate:
      return fillText(PX_TR("The folder “%s” does not exist and cannot be created (%s)"),
                      {folder, problem.systemWords});
    case Kind::NotAFolder:
      return fillText(PX_TR("The mount point “%s” is not a folder"), {folder});
    case Kind::HoldsAMount:
      return fillText(PX_TR("The folder “%s” holds another mounted drive. Run “%s” and try again"),
                      {folder, problem.command});
    case Kind::NotEmpty:
      return fillText(PX_TR("The folder “%s” is not empty. The drive can only be mounted on an empty folder: move "
                            "its files elsewhere or choose another mount point"),
                      {folder});
    case Kind::CannotRead:
      return fillText(PX_TR("The folder “%s” cannot be read (%s)"), {folder, problem.systemWords});
    case Kind::NoFuseDevice:
      // The fault lies with the device, not the folder, so only the system's words are filled in.
      return fillText(PX_TR("FUSE is not available: /dev/fuse cannot be opened (%s). Install FUSE and load its "
                            "kernel module (modprobe fuse)"),
                      {problem.systemWords});
    case Kind::NoFuseTool:
      return PX_TR("FUSE is not available: its mount tool (fusermount) is not installed");
  }
  // A value outside the cases above reads as no problem, like None.
  return std::string();
}

// With `create` false a missing folder is reported, not made.
std::string prepareMountPoint(const std::string& mountPoint, bool create) {
  return mountPointWords(Platform::prepareMountPoint(mountPoint, create));
}

}  // namespace PxVolume
