// What the masks of an add command take: the files they match and the folders they match, whole.
// The file system is seen only through FolderLister, so the walk is the same on every system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive.hpp"

namespace sz {

constexpr uint32_t kReparsePointAttribute = 0x400;  // FILE_ATTRIBUTE_REPARSE_POINT

// One name a folder listing returned: `member` with its bare name and every attribute bit the
// system gave; `reparse_tag` with kReparsePointAttribute.
struct Found {
    Member member;
    uint32_t reparse_tag = 0;
};

// Identifies a folder however it is reached (volume and file index).
using FolderId = std::pair<uint64_t, uint64_t>;

class FolderLister {
  public:
    virtual ~FolderLister() = default;
    // What `pattern` matches in `folder` ("" for the current folder, else ending with "\"),
    // "." and ".." left out. A folder that is missing or holds no match gives an empty list;
    // any other failure returns its system error code.
    virtual uint32_t List(std::u16string_view folder, std::u16string_view pattern,
                          std::vector<Found>& found) = 0;
    // The key under which two paths name the same file (the full path, folded as names are).
    virtual std::u16string Key(std::u16string_view path) = 0;
    // The folder's identity, when the system tells it.
    virtual std::optional<FolderId> Identify(std::u16string_view folder) = 0;
};

struct Listing {
    std::vector<Member> members;        // in mask order, each folder's entry before what it holds
    std::vector<std::u16string> links;  // symbolic links, junctions and loops, not followed
    std::vector<std::pair<std::u16string, uint32_t>> unlisted;  // folders that failed to list
};

// Each mask's folder part is kept in the stored names; a matched folder is taken with everything
// below it; the file whose key is `archive_key` is left out, and so is a second path to a file.
Listing ListMembers(const std::vector<std::u16string>& masks, const std::u16string& archive_key,
                    FolderLister& lister);

}  // namespace sz
