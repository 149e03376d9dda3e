#include "folder_walk.hpp"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

namespace sz {
namespace {

constexpr uint32_t kReadOnly = 0x01;
constexpr uint32_t kHidden = 0x02;
constexpr uint32_t kSystem = 0x04;
constexpr uint32_t kArchive = 0x20;

// Symbolic links and junctions stand for another name; other reparse points (files kept in the
// cloud, deduplicated files) are read as the files they are.
bool NameSurrogate(const Found& f) {
    return (f.member.attributes & kReparsePointAttribute) != 0 && (f.reparse_tag & 0x20000000u);
}

// Key hashes of the paths taken, each with its path's index, in one block rather than a node per
// path: on a folder of many files the nodes outlived the listing as scattered free memory.
// Open addressing; equal hashes lie on one probe sequence.
class SeenTable {
  public:
    template <typename Same>
    bool Any(size_t hash, Same same) const {
        if (slots_.empty()) return false;
        for (size_t at = hash & (slots_.size() - 1); slots_[at].second != 0;
             at = (at + 1) & (slots_.size() - 1)) {
            if (slots_[at].first == hash && same(slots_[at].second - 1)) return true;
        }
        return false;
    }

    void Add(size_t hash, size_t value) {
        if (2 * (count_ + 1) > slots_.size()) Grow();
        Place(hash, value + 1);
        ++count_;
    }

  private:
    void Grow() {
        std::vector<std::pair<size_t, size_t>> old(std::max<size_t>(64, 2 * slots_.size()));
        old.swap(slots_);
        for (const auto& [hash, stored] : old) {
            if (stored != 0) Place(hash, stored);
        }
    }

    void Place(size_t hash, size_t stored) {
        size_t at = hash & (slots_.size() - 1);
        while (slots_[at].second != 0) at = (at + 1) & (slots_.size() - 1);
        slots_[at] = {hash, stored};
    }

    std::vector<std::pair<size_t, size_t>> slots_;  // hash, value + 1 (0: empty)
    size_t count_ = 0;
};

class Walker {
  public:
    Walker(const std::u16string& archive_key, FolderLister& lister, Listing& out)
        : archive_key_(archive_key), lister_(lister), out_(out) {}

    void AddMask(std::u16string_view mask) {
        const size_t slash = mask.find_last_of(u"\\/");
        const size_t split = slash == std::u16string_view::npos ? 0 : slash + 1;
        const std::u16string folder(mask.substr(0, split));
        // The folders the walk starts in count as met, so that a link back to them stops at once.
        ancestors_.clear();
        for (const auto& start : {std::u16string(), folder}) {
            if (const auto id = lister_.Identify(start)) ancestors_.push_back(*id);
        }
        Walk(folder, mask.substr(split), false);
    }

  private:
    // `folder` is "" or ends with a separator; `whole`: a folder taken with all it holds.
    void Walk(const std::u16string& folder, std::u16string_view pattern, bool whole) {
        std::vector<Found> found;
        if (const uint32_t error = lister_.List(folder, pattern, found); error != 0) {
            if (whole) out_.unlisted.emplace_back(folder, error);
            return;
        }
        // Grown once per folder rather than by doubling: a folder of many files would otherwise
        // hold its list twice while the list moves.
        if (const size_t need = out_.members.size() + found.size();
            need > out_.members.capacity()) {
            out_.members.reserve(std::max(need, out_.members.capacity() * 2));
        }
        for (auto& f : found) {
            std::u16string name = folder + f.member.name;
            if (NameSurrogate(f)) {
                out_.links.push_back(std::move(name));
                continue;
            }
            const std::u16string key = lister_.Key(name);
            if (key == archive_key_ || Seen(key)) continue;
            const bool is_folder = f.member.IsFolder();
            std::optional<FolderId> id;
            if (is_folder) {
                // A folder met again below itself is reached through a link the system did not
                // report as one.
                id = lister_.Identify(name + u'\\');
                if (id &&
                    std::find(ancestors_.begin(), ancestors_.end(), *id) != ancestors_.end()) {
                    seen_.Add(hash_(key), kLink | out_.links.size());
                    out_.links.push_back(std::move(name));
                    continue;
                }
            }
            seen_.Add(hash_(key), out_.members.size());
            // On a folder the read-only bit only marks it as customised for the shell, while
            // other systems would restore a folder nothing can be written into.
            f.member.attributes &=
                kHidden | kSystem | kArchive | (is_folder ? kFolderAttribute : kReadOnly);
            if (is_folder) f.member.size_hint = 0;
            if (!is_folder) {
                f.member.name = std::move(name);
                out_.members.push_back(std::move(f.member));
                continue;
            }
            f.member.name = name;
            out_.members.push_back(std::move(f.member));
            if (id) ancestors_.push_back(*id);
            Walk(name + u'\\', u"*", true);
            if (id) ancestors_.pop_back();
        }
    }

    // Whether a path with this key was taken (or left out as a loop) already. The keys are full
    // paths: only their hashes are kept, and a key is made again to settle a hash met twice.
    bool Seen(const std::u16string& key) {
        return seen_.Any(hash_(key), [&](size_t value) {
            const std::u16string& name =
                (value & kLink) != 0 ? out_.links[value & ~kLink] : out_.members[value].name;
            return lister_.Key(name) == key;
        });
    }

    static constexpr size_t kLink = ~(~size_t{0} >> 1);  // the index is one of out_.links

    const std::u16string& archive_key_;
    FolderLister& lister_;
    Listing& out_;
    std::hash<std::u16string> hash_;
    SeenTable seen_;  // key hash -> the path's index
    std::vector<FolderId> ancestors_;
};

}  // namespace

Listing ListMembers(const std::vector<std::u16string>& masks, const std::u16string& archive_key,
                    FolderLister& lister) {
    Listing listing;
    Walker walker(archive_key, lister, listing);
    for (const auto& mask : masks) walker.AddMask(mask);
    return listing;
}

}  // namespace sz
