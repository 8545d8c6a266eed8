// source.h: where packages come from. Every kind of source (a folder, a
// file:// URL, a web server) answers the same two requests: the description
// "server.ini", and one package from "packages/" streamed into a sink. What
// arrives is checked and published by the caller (transfer.h), whatever the
// transport.
#pragma once

#include "description.h"

#include <zourelay/zourelay.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct ZOURELAY_Context;

namespace zourelay {

// A description larger than this is refused.
constexpr size_t kMaxDescriptionBytes = 64u << 20;
constexpr size_t kMaxSignatureBytes = 4096;

// Takes the bytes of a package as they arrive.
class Sink {
 public:
  virtual ~Sink() = default;
  // Answers false to stop the transfer at once; the sink keeps the reason.
  virtual bool take(const unsigned char *data, size_t size) = 0;
  // Forgets what was taken, for a transfer tried again from the start.
  virtual bool restart() = 0;
};

// A transfer that goes on where a cut one stopped: the bytes already held
// and the validator (ETag or Last-Modified) of the answer they came with.
// The source answers with this transfer's validator, empty when the server
// gave none (no resuming then).
struct Resume {
  uint64_t offset = 0;
  std::string validator;
};

class Source {
 public:
  virtual ~Source() = default;
  // The source's name as the repository keeps its state (source_state.h).
  virtual std::string id() const = 0;
  // Reads "server.ini": ZOURELAY_OK, ZOURELAY_E_SOURCE_NOT_FOUND when the
  // source has none or can't be reached, ZOURELAY_E_BAD_DESCRIPTION when it
  // is too big or not a file.
  virtual ZOURELAY_Status readDescription(std::string &text) = 0;
  // Reads "server.ini.sig" beside it: ZOURELAY_OK, ZOURELAY_E_SOURCE_NOT_FOUND
  // when there is none, or a failure as for the description.
  virtual ZOURELAY_Status readSignature(std::string &text) = 0;
  // The description just read was accepted; a source that keeps a copy for
  // cheaper polling keeps this one, and its parsed form.
  virtual void accepted(const Description &parsed) { (void)parsed; }
  // The parsed form kept of the description just read, when it was the copy
  // kept before (unchanged at the source): no parse needed.
  virtual bool keptParsed(Description &out) {
    (void)out;
    return false;
  }
  // Whether the description just read is the copy kept before (a web
  // source's 304). readDescription may then leave its text unread: keptText
  // reads it when a signature check or a parse needs it.
  virtual bool answeredUnchanged() const { return false; }
  virtual bool keptText(std::string &text) {
    (void)text;
    return false;
  }
  // What names the description read or accepted (its validators), so that
  // the next call can tell it is unchanged; empty when nothing does.
  virtual std::string descriptionTag() const { return {}; }
  // Streams "packages/<file>" into sink, never more than size bytes (the size
  // the description gives): ZOURELAY_OK when the whole package was taken,
  // ZOURELAY_E_CANCELLED when the sink stopped it, ZOURELAY_E_PACKAGE_MISSING,
  // ZOURELAY_E_SIZE_MISMATCH when the source holds another size.
  virtual ZOURELAY_Status fetchPackage(const std::string &file, uint64_t size, Sink &sink) = 0;
  // Whether a cut transfer can go on later (fetchResumable).
  virtual bool resumable() const { return false; }
  // As fetchPackage, asking for the bytes from resume.offset on, unless the
  // file changed since resume.validator was given (If-Range). The sink holds
  // those bytes already; when the server sends the whole file instead, the
  // sink is restarted before the first byte.
  virtual ZOURELAY_Status fetchResumable(const std::string &file, uint64_t size, Sink &sink, Resume &resume) {
    resume.validator.clear();
    if (resume.offset > 0 && !sink.restart()) return ZOURELAY_E_WRITE;
    return fetchPackage(file, size, sink);
  }
};

// The source a URL names: a path, a file:// URL, or an http:// or https://
// URL. Other schemes give ZOURELAY_E_UNSUPPORTED_SOURCE.
ZOURELAY_Status openSource(const std::string &url, const ZOURELAY_Proxy *proxy, const ZOURELAY_Context &ctx,
                           std::unique_ptr<Source> &out);

// A folder holding "server.ini" and "packages/" (a source, or the repository
// answering for itself).
std::unique_ptr<Source> folderSource(const std::string &folder);

// A web server's folder (base ends with "/"). Defined in http_source.cpp.
ZOURELAY_Status httpSource(const std::string &base, const ZOURELAY_Proxy *proxy, const ZOURELAY_Context &ctx,
                           std::unique_ptr<Source> &out);

}  // namespace zourelay
