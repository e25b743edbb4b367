// The flash volume check before an upload: "flash0" made usable again and what the old firmware
// left behind removed.
#include <cerrno>

#include "cal/fs/CalFile.h"
#include "console.h"
#include "flash_session.h"
#include "boot_counter.h"

namespace quarn {

namespace {

// Folders emptied before an upload. Those that exist are created again empty, and missing ones are
// skipped.
const char* const kCleanUp[] = {
    "/flash0/dataModels/dynamic", "/flash0/dataModels/firmware", "/flash0/dataModels/release",
    // The application's own folders on both volumes.
    "/flash0/appl", "/flash0/dataModels/application", "/flash0/dataModels/custom",
    "/flash1/appl", "/flash1/dataModels/application", "/flash1/dataModels/custom",
    "/flash0/META", "/flash0/nodes", "/flash0/dataModels/nodes", "/flash0/dataModels/fakeNodes"};
// Written without the dot, which removeOldImages puts in front: "x.lbin" matches "lbin" but not
// "bin", and "robin" matches neither.
const char* const kImageSuffixes[] = {"vbit", "lbit", "cbit", "bin", "lbin", "cbin", "vecc"};
constexpr const char* kPluginOptions = "/flash1/pluginOptions";
constexpr const char* kFlash0 = "flash0";

// The name must be longer than the suffix, so a file called just ".bin" does not match.
bool endsWith(const std::string& name, const std::string& suffix) {
  return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Tries the mild way first: if the mount call succeeds, nothing is erased. Only after it fails is
// the volume erased and then created, and a failure there throws to handleFlashMountStatus.
void recreateVolume() {
  logWithPrefix(kPrefix, "flash0 volume is corrupted. Starting to recreate the volume.");
  logWithPrefix(kPrefix, "Trying to format flash0!");
  if (mount_TFS(kFlash0) == 0) {
    logWithPrefix(kPrefix, "Format succesful.");
    return;
  }
  logWithPrefix(kPrefix, "Could not format format flash0!");
  logWithPrefix(kPrefix, "Starting to erase flash0!");
  if (XFSEraseFlashVolume(kFlash0) != 0) throw BlockEraseError();
  logWithPrefix(kPrefix, "Finished erasing flash0!");
  if (XFSCreateFlashVolume(kFlash0) != 0) throw VolumeCreationError();
}

// The old images in the volume's root. Names are collected first: removing while the folder is
// read would skip entries.
void removeOldImages() {
  dir_TFS* dir = CalOpenDir("/flash0/");
  if (!dir) throw std::runtime_error("Unable to open /flash0/");
  std::vector<std::string> doomed;
  stat_TFS st{};
  while (dirent_TFS* e = CalReadDir(dir, &st)) {
    // Folders are passed over even if their names end like an image.
    if ((st.st_mode & XFS_S_IFMT) == XFS_S_IFDIR) continue;
    const std::string name = e->d_name;
    for (const char* suffix : kImageSuffixes) {
      if (endsWith(name, std::string(".") + suffix)) {
        doomed.push_back(name);
        break;
      }
    }
  }
  // The folder is closed before the first removal. One file that cannot be removed ends the loop
  // by exception, leaving the later names in place.
  if (CalCloseDir(dir) != 0) throw std::runtime_error("Directory close failed " + std::to_string(errno));
  for (const std::string& name : doomed) {
    if (CalRemove(("/flash0/" + name).c_str()) != 0)
      throw std::runtime_error("Failed to remove " + name + " error code " + std::to_string(errno));
  }
}

}  // namespace

// Creates missing parents first. For "/flash0/a/b" it goes back through "/flash0/a" and "/flash0"
// to the empty string, where the recursion stops, and then creates on the way out. An existing
// folder is left as it is, with its own mode.
void CalMkdirRecursive(std::string path, unsigned short mode) {
  if (path.empty() || path.find('/') == std::string::npos) return;
  // Cleared so that the test below sees the reason given by this CalIsDir call and not an older
  // one.
  errno = 0;
  if (CalIsDir(path.c_str()) == 0) return;
  // Only a missing path is created; another reason, such as a file in the way, falls through to
  // the exception.
  if (errno == XFS_ENOENT) {
    CalMkdirRecursive(path.substr(0, path.rfind('/')), mode);
    if (CalMkdir(path.c_str(), mode) == 0) return;
  }
  throw std::runtime_error("CalMkdirRecursive(): CalMkdir failed while trying to create " + path + ", errno " +
                           std::to_string(errno));
}

// Empties a folder by deleting and recreating it. Failures to examine or delete are logged and
// skipped, but a failure to recreate throws and so ends the whole check.
void FlashSession::CleanFolderContents(const std::string& path) {
  if (CalIsDir(path.c_str()) != 0) return;
  stat_TFS st{};
  if (CalStat(path.c_str(), &st) != 0) {
    logWithPrefix(kPrefix, "FlashSession::CleanFolderContents(): CalStat failed while trying to clean %s, errno %d",
                  path.c_str(), errno);
    return;
  }
  // Taken before the deletion, because the new folder is to get the old one's mode.
  const auto mode = static_cast<unsigned short>(st.st_mode);
  if (CalRmdirRecursive(path.c_str()) != 0) {
    logWithPrefix(kPrefix,
                  "FlashSession::CleanFolderContents(): CalRmdirRecursive failed while trying to clean %s, errno %d",
                  path.c_str(), errno);
    return;
  }
  CalMkdirRecursive(path, mode);
}

void FlashSession::RemoveFile(const std::string& path) {
  if (CalIsDir(path.c_str()) == 0) return;
  // A file that does not exist is no error and is not logged.
  if (xfs_access(path.c_str(), 0) != 0) return;
  if (CalRemove(path.c_str()) != 0)
    logWithPrefix(kPrefix, "FlashSession::RemoveFile(): CalRemove failed while trying to remove %s, errno %d",
                  path.c_str(), errno);
}

// Returns 0 when the volume is ready for an upload and kIoError when a step threw. The volume is
// repaired first, since the cleaning works on its files.
int FlashSession::handleFlashMountStatus() {
  try {
    if (mountStatus_.creationFailed == 1) {
      recreateVolume();
      // Cleared only after success, so a failed repair is tried again on the next call.
      mountStatus_.creationFailed = 0;
    }
    for (const char* folder : kCleanUp) CleanFolderContents(folder);
    // Without this file readBootCounter answers the fresh value 5, so new firmware does not
    // inherit the old count.
    RemoveFile(kBootCounterFile);
    CleanFolderContents(kPluginOptions);
    removeOldImages();
    return 0;
  } catch (const std::exception& e) {
    logWithPrefix(kPrefix, "Exception - \"%s\" - caught. Returning error", e.what());
    return kIoError;
  }
}

}  // namespace quarn
