// offer.h: what the sources offer for the products asked for. Each source's
// description is read through the source interface and checked; the selected
// components are tagged with the source they come from.
#pragma once

#include "description.h"
#include "source.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace zourelay {

struct Offer {
  ZOURELAY_EntityItem item;
  std::vector<Component> components;
  std::vector<size_t> origins;  // index into the source list, per component
};

// A wanted item matches an offered one: same klass and type, and the fields
// given (not -1) equal; the version too when asked and given.
bool itemMatches(const ZOURELAY_EntityItem &wanted, const ZOURELAY_EntityItem &offered, bool compareVersion);

// Reads every non-empty source's description and selects what the products
// ask for. Without sources, the repository answers for itself. Of the
// versions a source offers of one component (a repository keeps earlier
// ones), the newest is selected, unless the products name a version.
// descriptions, when given, receives each opened source's description.
// A description the context kept from the call before is used instead of
// reading it again; with keep, what this call reads is kept for the next one
// (and opened and descriptions then do not receive it).
// Without needDigests, a description may come from a parsed form kept
// without digests (digestsOmitted), and so may the offers made of it:
// completeDigests fills them in before any is used.
ZOURELAY_Status resolve(ZOURELAY_Context *ctx, const ZOURELAY_Product *products, uint64_t productCount,
                        const ZOURELAY_Source *sources, uint64_t sourceCount,
                        std::vector<std::unique_ptr<Source>> &opened, std::vector<Offer> &offers,
                        std::vector<Description> *descriptions = nullptr, bool keep = false,
                        bool needDigests = true);

// Parses the text of a description read without its digests (from the copy
// its source kept) and puts the digests into it and, with offers, into the
// components offered from it (those whose origin is origin).
ZOURELAY_Status completeDigests(Source &source, Description &description, std::vector<Offer> *offers,
                                size_t origin = 0);

// No file name belongs to two components (identity and version), nor to a
// component and a patch, across the descriptions and the repository's own
// records when given: else the packages would overwrite one another.
bool filesBelongToOne(const std::vector<Description> &descriptions, const Description *repository = nullptr);

// A product list that asks for this very version of a component.
bool versionNamed(const ZOURELAY_Product *products, uint64_t productCount, const ZOURELAY_EntityItem &item);

// The origin of a component the repository keeps in place of an older one
// offered: versions go backwards only where the products name the older one.
constexpr size_t kHeldBack = SIZE_MAX;
void holdBackOlder(std::vector<Offer> &offers, const Description &repository, const ZOURELAY_Product *products,
                   uint64_t productCount);

// The caller's copy of the offers, in plain allocations that
// ZOURELAY_DestroyData frees; null when out of memory.
ZOURELAY_Information *toInformation(const std::vector<Offer> &offers);

}  // namespace zourelay
