#pragma once
// Keeping one run at a time in a data folder, the month's previous archive safe while the
// archiver works, and replacing the destination's copy in one step (Windows).
#include <string>

#include "support/unique_win32.hpp"

namespace backup {

// Takes the data folder for this run: a named kernel object, so that nothing is left on disk,
// whose name every spelling of the folder shares. Empty when another run holds it.
support::UniqueHandle LockDataFolder(const std::u16string& folder);

// Puts back what a run that was cut off kept aside: each kept-aside previous archive returns
// under its name, replacing whatever stands there, since nothing vouches for a file that an
// unfinished run's archiver wrote. Folders of those names are left alone.
void RecoverKeptAsideArchives();

// Removes copies (files, never folders) that a run cut off mid-copy left in the destination.
void RemovePartialCopies(const std::u16string& destination_folder);

// Clears the archive's name before the archiver runs by moving the previous archive aside, and
// afterwards either drops it (a new archive exists) or puts it back byte for byte. A previous
// archive that could not be deleted afterwards (read-only) or moved stays under its name.
class PreviousArchive {
  public:
    explicit PreviousArchive(std::u16string archive_name);
    PreviousArchive(const PreviousArchive&) = delete;
    PreviousArchive& operator=(const PreviousArchive&) = delete;
    // Whatever happens, a previous archive that is still aside goes back.
    ~PreviousArchive();

    // False when a kept-aside file of this archive could not be put back at the start: it is the
    // only sound copy then, so no archiver may run.
    bool ArchiverMayRun() const noexcept { return !kept_file_left_; }

    // Call once the archiver has returned. True when this run's archiver made the archive.
    bool Settle();

    // What tells a file changed: its size and last-write time.
    struct FileStamp {
        unsigned long long size = 0;
        unsigned long long written = 0;
        bool operator==(const FileStamp&) const = default;
    };

  private:
    void PutBack();

    std::u16string archive_name_;
    std::u16string kept_name_;
    bool kept_file_left_ = false;
    bool kept_aside_ = false;
    bool stayed_ = false;  // a previous archive that could not be moved stays under its name
    FileStamp stayed_stamp_;
    bool settled_ = false;
};

// Copies the archive into the destination folder through a partial file there, written with
// large sequential blocks and flushed to the disk, which then replaces the target in one step;
// on any failure the partial file is removed and an existing copy is left as it was.
void ReplaceCopy(const std::u16string& archive_name, const std::u16string& destination_folder);

}  // namespace backup
