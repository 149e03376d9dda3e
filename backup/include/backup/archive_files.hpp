#pragma once
// Keeping the month's previous archive safe while the archiver works, and replacing the
// destination's copy in one step (Windows).
#include <string>

namespace backup {

// Puts back, or removes, what a run that was cut off left beside the archives: a kept-aside
// previous archive returns under its name when no archive of that name exists, and is deleted
// otherwise.
void RecoverKeptAsideArchives();

// Removes copies that a run cut off mid-copy left in the destination folder.
void RemovePartialCopies(const std::u16string& destination_folder);

// Clears the archive's name before the archiver runs by moving the previous archive aside, and
// afterwards either drops it (a new archive exists) or puts it back byte for byte.
class PreviousArchive {
  public:
    explicit PreviousArchive(std::u16string archive_name);
    PreviousArchive(const PreviousArchive&) = delete;
    PreviousArchive& operator=(const PreviousArchive&) = delete;
    // Whatever happens, a previous archive that is still aside goes back.
    ~PreviousArchive();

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
    bool kept_aside_ = false;
    bool stayed_ = false;  // a previous archive that could not be moved stays under its name
    FileStamp stayed_stamp_;
    bool settled_ = false;
};

// Copies the archive into the destination folder through a partial file there, which then
// replaces the target in one step; on any failure the partial file is removed and an existing
// copy is left as it was.
void ReplaceCopy(const std::u16string& archive_name, const std::u16string& destination_folder);

}  // namespace backup
