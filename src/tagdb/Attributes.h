// The optional configuration attributes: one declaration each, and the one
// strict reading of their values. The attributes every configuration has
// (Name, Pin, LogLevel, ...) keep their own lenient reading in the loader;
// they are listed here only so that a misspelt name can be told from them.
//
// Adding an attribute: declare it in kDeclaredAttributes (Attributes.cpp),
// give it its behaviour where it acts, and test that behaviour; then
// scripts/generate-attribute-docs.sh rewrites the README's table and the fuzz
// dictionary. `dido-host --help`, --check and the console's listing are made
// from this table; tests fail when a generated copy differs from it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The elements an attribute may stand on, as bits.
enum AttributeElement : unsigned {
    kOnDrv = 1u << 0,
    kOnInterface = 1u << 1,
    kOnTag = 1u << 2,
};

enum class AttributeKind {
    integer,       // a plain decimal integer within [low, high]
    flag,          // exactly "1" (on) or "0" (off)
    enumeration,   // one of `words`; its value is the word's position
    tagReference,  // the Name of a loaded tag; its value is the tag's index
    path,          // an absolute path, read as text by its user; its value is 1 when good
};

// What a decimal value outside the range gets.
enum class OutOfRange {
    nearestBound,  // the nearer of low and high
    defaultValue,  // the declared default: the setting stays off
};

struct AttributeDeclaration {
    const char* name;
    unsigned elements;  // AttributeElement bits
    AttributeKind kind;
    int64_t low;
    int64_t high;
    int64_t defaultValue;
    // Tag over its interface over Drv: the most specific element that carries
    // the attribute gives the tag's setting, even when its value is 0.
    bool mostSpecificWins;
    const char* unit;       // "ms", "changes", ... ; "" for a flag
    const char* meaning;    // one line, for the help and the docs
    const char* logPrefix;  // begins the warning about a bad value: "[FILTER] " or ""
    OutOfRange outOfRange = OutOfRange::nearestBound;
    std::span<const char* const> words = {};  // enumeration only
};

std::span<const AttributeDeclaration> declaredAttributes();
// The declaration of `name` (case-sensitive), or null.
const AttributeDeclaration* findDeclaredAttribute(std::string_view name);

// The attributes that every configuration may carry on `element` (one bit), read by the loader's own rules.
std::span<const char* const> baseAttributes(AttributeElement element);
// The known attribute nearest to `unknown` by edit distance among those that
// may stand on `element`, and among all others when none is close; empty when
// none is within a few edits.
std::string nearestAttributeName(std::string_view unknown, AttributeElement element);

// The elements on which `name` is read ("Drv", "interface, Tag"); empty for a name no element knows.
std::string elementsReading(std::string_view name);

enum class ValueProblem {
    none,
    // not a plain decimal integer (or, for a flag, neither "1" nor "0"; for a
    // list, no listed word; for a tag reference, no loaded tag's Name)
    unreadable,
    outOfRange,
};

struct AttributeValue {
    int64_t value = 0;  // the value to use: the parsed one, the bound, or `fallback`
    ValueProblem problem = ValueProblem::none;
};

// The index of the loaded tag that a tag reference names, or nullopt.
using TagResolver = std::function<std::optional<int64_t>(std::string_view name)>;

// Reads `text` as `declaration` says. A value that cannot be read gives
// `fallback` (the inherited setting; for a flag the mode stays off). A tag
// reference needs `resolveTag`; without it no name resolves.
AttributeValue parseAttributeValue(const AttributeDeclaration& declaration, std::string_view text, int64_t fallback,
                                   const TagResolver& resolveTag = {});

// The warning for a value with a problem, naming the element (`where`: "Drv",
// "interface C1", "Tag In0"), the attribute, the text and the value used.
std::string attributeValueWarning(const AttributeDeclaration& declaration, const std::string& where,
                                  std::string_view text, const AttributeValue& used);

// "20 ms", "on", "32" : a value used, with its unit, as the console shows it.
std::string attributeValueText(const AttributeDeclaration& declaration, int64_t value);
