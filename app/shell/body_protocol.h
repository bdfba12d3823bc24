#pragma once
// The messages between the window shell and its web-process extension that hand scheme
// response bodies to a page in shared memory instead of through the engine's loader.
//
// The shell gives the extension (initialization data, kInitType) the origin of the app's own
// pages and the schemes it serves so. In a main frame of such a page the extension replaces
// fetch() for those schemes: each GET becomes a kRequest message to the page's view, answered
// by the shell with kRequest's reply: status, headers, and the body either inline (short) or in
// a block, a memfd that the shell writes and the extension maps; its descriptor comes in the
// reply's descriptor list. A block's reply may go out before its body is written, so that the
// extension copies while the shell writes: the block begins with the progress (below), the body
// follows at kBodyOffset. The extension copies the body into a buffer of the page and names
// the block in kRelease at once; blocks are reused, and a reply lists those the shell has
// dropped for good.
#include <cstddef>
#include <cstdint>

namespace orvanta::webext {

// The first words of a block: the count of body bytes written so far, then the state, stored
// (with release order) after the last count.
inline constexpr std::size_t kProgressWritten = 0, kProgressState = 1;
inline constexpr std::uint64_t kWriting = 0, kWritten = 1, kFailed = 2;
inline constexpr std::size_t kBodyOffset = 4096;

// (app origin, scheme names)
inline constexpr const char* kInitType = "(sas)";

inline constexpr const char* kRequest = "ov-body-request";
// (url, value of the request's "range" header or "")
inline constexpr const char* kRequestType = "(ss)";
// (status, headers, block id or 0, block capacity, body length, inline body, dropped blocks).
// Status 0: the request was dropped unanswered (a failed load). A block's body ends at the final
// count when that is below the length (a file that shrank).
inline constexpr const char* kReplyType = "(qa(ss)tttayat)";

inline constexpr const char* kRelease = "ov-body-release";
// (block ids)
inline constexpr const char* kReleaseType = "(at)";

// The folder beside the program that holds the extension module.
inline constexpr const char* kFolder = "web-extensions";

}  // namespace orvanta::webext
