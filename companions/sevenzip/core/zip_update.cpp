/*
 * Answers every request to update an existing ZIP archive with a failed result marked as
 * unreadable, using none of its arguments.
 */
#include "archive.h"

namespace sz {

WriteResult UpdateZip(ByteReader& /*existing*/, std::span<const Member> /*members*/,
                           MemberOpener& /*opener*/, ByteSink& /*sink*/, NameKey /*key*/,
                           const ZipOptions& /*options*/) {
    WriteResult result;
    result.ok = false;
    result.unreadableArchive = true;
    result.error = "adding to an existing ZIP archive is not supported yet";
    return result;
}

}  // namespace sz
