// What the driver keeps of a configuration and the sizes that follow from it,
// in one place for the driver and for the console that reads a configuration
// by the driver's rules. Plain constants: nothing here is exported.
#pragma once

#include <cstddef>

// Tag elements beyond this many are ignored.
inline constexpr int kMaxTags = 600;
// A card's tag list; a card read fills one level per listed tag.
inline constexpr int kMaxTagsPerInterface = 128;
// The arrays a card read or probe fills, one level per position of a card's list.
inline constexpr int kLevelArraySize = kMaxTagsPerInterface;

// The fixed text fields of a tag record, each with its terminating NUL.
inline constexpr std::size_t kTagNameSize = 50;
inline constexpr std::size_t kTagTypeSize = 10;
inline constexpr std::size_t kInterfaceNameSize = 40;
// Of a tag's type, only this many characters are kept.
inline constexpr std::size_t kTagTypeKept = 4;

// Change records kept per tag; a full queue drops its oldest.
inline constexpr std::size_t kQueueCapacity = 10000;
