// edition.h: how a repository publishes its description ("server.ini"), so
// that a reader never finds one without its signature, and how a call puts
// right, before anything else, what an interrupted call left behind.
//
// A signed edition is published in this order: its packages are already in
// place (and on disk); its signature is written under a name of its own,
// "signatures/<SHA-256 of the description>.sig", which never changes once
// written; then "server.ini" is renamed into place, the one step that makes
// the edition visible; then "server.ini.sig" is replaced for readers that
// know only that name (they try once more when the pair does not match).
// Every file is fsynced before the rename that publishes it, and its folder
// after. Temporary files live in ".relay/tmp" (files.h), never in a folder a
// web server serves.
#pragma once

#include <zourelay/zourelay.h>

#include <cstddef>
#include <string>

namespace zourelay {

constexpr const char *kSignatureFolder = "signatures";
// Signatures of earlier editions kept, for readers that read a description
// just before it was replaced and ask for its signature after.
constexpr size_t kKeptSignatures = 16;

// "signatures/<hex>.sig" for the description text.
std::string signatureNameFor(const std::string &description);

// Publishes text as the repository's description, signed when the
// repository holds its signing key (repository.h). ZOURELAY_E_WRITE when it
// could not be written, or could not be signed (then no signature is left
// beside it: readers that check signatures refuse it rather than take it).
// *visible tells whether the new description is in place (then the files
// only the old one named may go).
ZOURELAY_Status publishEdition(const std::string &repository, const std::string &text, bool *visible);

struct Recovery {
  size_t removed = 0;       // temporary files of interrupted calls removed
  bool resigned = false;    // the description was signed again
  bool signFailed = false;  // it needed a signature that could not be made
};

// Run by every call that holds the repository's lock, before it reads
// anything: empties ".relay/tmp" (and, once, the hidden temporary files
// earlier versions left beside the packages and the description), and signs
// the description again when its signature is missing or is not the
// repository's key's over it. What it did is logged once (syslog, notice).
// Cheap when nothing was interrupted: a stat of the description against what
// the last publish recorded.
Recovery recoverRepository(const std::string &repository);

}  // namespace zourelay
