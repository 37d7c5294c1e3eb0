// What the volume keeps of one entry across its parts, changed in step: the
// journal of unsent changes (on disk first), the file state's marks
// (FileStateTable.h) and the gate's base of the copy (UploadGate.h). A write
// journaled before it lands, the marks moved with a renamed entry, saved and
// put back when a change is undone, forgotten with a deleted entry; and the
// server's version of a file, asked for and recorded.
#include "client/volume/VolumeOps.h"

#include "client/settings/StrictNumber.h"
#include "connector/Constants.h"
#include "connector/Network.h"

#include <Poco/Logger.h>

#include <cerrno>
#include <string>

namespace PxVolume {

int journalWrite(Volume& volume, const PxPath& entry, const std::string& volumePath) {
  if (entry.isLocalOnly()) return 0;
  const std::string cachePath = entry.getCachePath();
  if (volume.journal().contains(cachePath)) return 0;
  UnsentEntry record{volume.getURL(), volume.getProfile(), entry.getRemotePath(), cachePath, volumePath};
  // The version the change is made on goes with it, so that its upload,
  // also after a restart, can tell whether the server's file moved on.
  const ServerVersion base = volume.gate().base(cachePath);
  record.baseSize = base.size;
  record.baseMtime = base.mtime;
  if (volume.journal().add(record)) return 0;
  log().error("Write Cannot record the unsent change of " + entry.getRemotePath() + "; refusing the write");
  return volume.journal().diskFull() ? -ENOSPC : -EIO;
}

bool moveFileState(Volume& volume, const std::string& oldVolume, const std::string& newVolume,
                   const std::string& oldCache, const std::string& newCache, const std::string& oldRemote,
                   const std::string& newRemote) {
  if (oldVolume == newVolume && oldCache == newCache) return true;
  // The record on disk first: the marks follow only what it holds.
  if (!volume.journal().move(oldCache, newCache, oldVolume, newVolume, oldRemote, newRemote)) {
    log().error("Rename Cannot record the move of the unsent changes of " + oldCache + " to " + newCache);
    return false;
  }
  volume.files().moveMarks(oldVolume, newVolume, oldCache, newCache, volume.gate());
  return true;
}

FileState saveFileState(Volume& volume, const std::string& volumePath, const std::string& cachePath) {
  FileState state;
  state.journaled = volume.journal().lookup(cachePath, state.entry);
  state.marks = volume.files().saveMarks(volumePath, cachePath, volume.gate());
  return state;
}

void restoreFileState(Volume& volume, const std::string& volumePath, const std::string& cachePath,
                      const FileState& state) {
  if (state.journaled && !volume.journal().add(state.entry))
    log().error("Rename Cannot record the unsent change of " + state.entry.remotePath + " again");
  volume.files().restoreMarks(volumePath, cachePath, state.marks, volume.gate());
}

bool forgetFileState(Volume& volume, const std::string& volumePath, const std::string& cachePath,
                     const std::string& remotePath) {
  if (!volume.journal().remove(cachePath)) {
    log().error("forgetFileState Cannot record that the unsent change of " + remotePath + " is gone");
    return false;
  }
  volume.files().forgetEntry(volumePath, cachePath, remotePath, volume.gate());
  return true;
}

bool fetchServerVersion(Volume& volume, const std::string& remotePath, ServerVersion& version) {
  version = ServerVersion{};
  auto connector = volume.connector();
  Quovan::RecordPtr info;
  if (!connector || !connector->getFileInfo(remotePath, info) || !info) return false;
  auto field = info->find(Quovan::FULL_SIZE_KEY);
  int64_t number = 0;
  if (field != info->end() && Quovan::Util::parseStrictInt64(field->second, number) && number >= 0)
    version.size = number;
  else
    log().error("fetchServerVersion Unable to convert to a valid size: " +
                (field == info->end() ? std::string() : field->second) + " for " + remotePath);
  field = info->find(Quovan::MODIFIED_EPOCH_KEY);
  if (field != info->end() && Quovan::Util::parseStrictInt64(field->second, number) && number >= 0)
    version.mtime = fileSeconds(number);
  else
    log().error("fetchServerVersion Unable to read the modification time of " + remotePath);
  volume.files().storeServerVersion(remotePath, version);
  return true;
}

}  // namespace PxVolume
