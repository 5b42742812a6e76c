#pragma once
// The channel between a capture child and its supervisor (see capture_process.h), shared by the
// two sides: where the child finds its end, and what crosses it.
//
// The channel is one socket pair. The supervisor sends the request as JSON and the child answers
// with one reply, a JSON object followed by a NUL byte: {"ok": true, "result": <the page's
// record>, "notes": [<text>, ...], "completeness": <the verdict on the page's completeness>}
// (notes only when there are any, completeness only for a captured page; see
// page_completeness.h), or {"ok": false, "error": <text>}. A whole request holds "url", "output_path", "proxy_server"
// and "browser_cfg" and ends with the stream. A child started ahead of its page first gets only "proxy_server" and
// "browser_cfg", ended by a NUL byte, and later {"url", "output_path"} up to the end of the
// stream; a stream that ends before the page's part sends the child away without a reply.
//
// A page whose exchanges go into the run's archive also has "recording" (in the whole request,
// or in the page's part): {"warc_path": <the file the child creates>, "max_response_bytes",
// "max_page_bytes": <whole numbers>, "provenance": <an object of the run's facts>, "screenshot":
// <the name the page's record gives its PNG>}. Without it nothing is recorded.

namespace skimrook {

// The child's end of the channel sits at this descriptor number, named in its environment.
inline constexpr const char* kChannelFdEnv = "SKIMROOK_CAPTURE_FD";
inline constexpr int kChildChannelFd = 3;
// The supervisor's process id, so that the child can tell when it has lost its supervisor even
// if that happened before the child could look.
inline constexpr const char* kSupervisorEnv = "SKIMROOK_CAPTURE_SUPERVISOR";

}  // namespace skimrook
