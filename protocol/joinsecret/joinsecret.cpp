/*
 * Reads a join secret file so that the bytes read come from the file that was checked. The path is
 * checked with Lstat, which does not follow links, then opened, and the handle's own status must
 * name the same regular file. Content within the limit loses a leading byte order mark and goes to
 * requestproof::ValidateJoinSecret. Once read, the buffer is wiped whatever the outcome.
 */
#include "protocol/joinsecret/joinsecret.h"

#include "platform/crypto.h"
#include "platform/strings.h"
#include "protocol/requestproof/requestproof.h"

namespace corvanlink::joinsecret {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

Error notRegular() {
  return NewError("join-secret path must be a regular file, not a link or device");
}
Error tooLarge() { return NewError("join-secret file exceeds size limit"); }
Error changed() { return NewError("join-secret file changed while opening"); }

}  // namespace

Result<std::string> ReadFile(std::string_view path, files::FileSystem& fs) {
  const std::string p(path);
  auto before = fs.Lstat(p);
  if (!before.ok()) {
    return before.error();
  }
  if (!before->IsRegular()) {
    return notRegular();
  }
  if (before->Size > static_cast<int64_t>(kMaxFileBytes)) {
    return tooLarge();
  }
  auto file = fs.OpenRead(p);
  if (!file.ok()) {
    return file.error();
  }
  auto opened = file->Stat();
  if (!opened.ok()) {
    return opened.error();
  }
  // The path may have been replaced (by a link, a device or another file) since the lstat.
  if (!opened->IsRegular() || !opened->SameFile(*before)) {
    return changed();
  }
  // One byte past the limit is read, so a file that grew after the Lstat shows as too large.
  auto content = files::ReadAtMost(*file, kMaxFileBytes + 1);
  if (!content.ok()) {
    return content.error();
  }
  std::string_view text = strings::View(*content);
  // Starts as the size error, so only a read within the limit reaches validation.
  Result<std::string> secret = tooLarge();
  if (content->size() <= kMaxFileBytes) {
    if (text.starts_with(kByteOrderMark)) {
      text.remove_prefix(kByteOrderMark.size());
    }
    secret = requestproof::ValidateJoinSecret(text);
  }
  crypto::Wipe(*content);
  return secret;
}

}  // namespace corvanlink::joinsecret
