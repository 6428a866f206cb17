// Per-tag debounce candidates and chatter history of the filtered inputs.
#include "InputFilter.h"

#include <algorithm>
#include <iterator>
#include <vector>

bool g_inputFilterPending[kMaxTags];
uint16_t g_pendingTagsOfCard[kMaxTags];

namespace {

struct FilterState {
    bool candidate = false;
    uint8_t candidateLevel = 0;
    int64_t candidateStampMs = 0;  // the first read of the candidate's level

    bool blocked = false;
    uint8_t lastRawLevel = 0;     // while blocked: the level last read
    int64_t lastRawChangeMs = 0;  // while blocked: when it last changed (or the block began)

    // The stamps of the latest ChatterCount + 1 accepted changes, a ring.
    std::vector<int64_t> accepted;
    std::size_t nextSlot = 0;
    std::size_t filled = 0;
};

// Sized to Tagcount at every start; only the scan thread touches it.
std::vector<FilterState> states;
uint32_t statesLoad = 0;  // the load whose tags the states belong to

// The first tag of each tag's card, or -1 for a tag on no card; set at every start.
int16_t cardLeadOf[kMaxTags];

void mapTagsToCards() {
    std::fill(std::begin(cardLeadOf), std::end(cardLeadOf), int16_t{-1});
    for (const auto& [key, card] : g_Interface) {
        for (int position = 0; position < card.tagCount; ++position)
            cardLeadOf[card.tagIndex[position]] = static_cast<int16_t>(card.tagIndex[0]);
    }
}

// The one writer of a tag's pending flag, so that its card's count follows it.
void setPending(int index, bool pending) {
    if (g_inputFilterPending[index] == pending) return;
    g_inputFilterPending[index] = pending;
    const int lead = cardLeadOf[index];
    if (lead < 0) return;
    if (pending)
        ++g_pendingTagsOfCard[lead];
    else
        --g_pendingTagsOfCard[lead];
}

// None for a tag of a load that no start has prepared states for: it is taken unfiltered.
FilterState* stateOf(int index) {
    if (statesLoad != g_filterLoadCount) return nullptr;
    return index >= 0 && static_cast<std::size_t>(index) < states.size() ? &states[index] : nullptr;
}

// The accepted level is the stored value, whoever stored it.
uint8_t acceptedLevel(int index) { return storedLevel(index); }

// Counts the accepted change; true when it makes more than ChatterCount within the window.
bool chatterExceeded(FilterState& state, const TagFilterSettings& settings, int64_t stampMs) {
    if (settings.chatterCount <= 0 || state.accepted.empty()) return false;
    state.accepted[state.nextSlot] = stampMs;
    state.nextSlot = (state.nextSlot + 1) % state.accepted.size();
    if (state.filled < state.accepted.size()) ++state.filled;
    if (state.filled < state.accepted.size()) return false;
    int64_t oldest = state.accepted[state.nextSlot];  // the slot written next holds the oldest stamp
    return stampMs - oldest < settings.chatterWindowMs;
}

void forgetHistory(FilterState& state) {
    state.nextSlot = 0;
    state.filled = 0;
}

// Stores the new live state and appends its record, as one step under the tag's mutex.
void storeFilterChange(int index, const TagLiveState& state) {
    commitTagChange(
        index,
        [&] {
            writeTagLive(index, state);
            return makeChangeRecord(state);
        },
        [](std::size_t, const ExternTagData&) {});
}

// The change that exceeded the count is the value the tag freezes at.
void block(int index, FilterState& state, uint8_t level, int64_t stampMs) {
    const TagFilterSettings& settings = g_tagFilters[index];
    state.blocked = true;
    state.candidate = false;
    state.lastRawLevel = level;
    state.lastRawChangeMs = stampMs;
    storeFilterChange(index, TagLiveState{static_cast<double>(level), g_chatterQuality, stampMs});
    gLogger.warn("[TAG] %s tagIndex=%d chatter: more than %d changes within %d ms, blocked at value %d",
                 Tag[index].name, index, settings.chatterCount, settings.chatterWindowMs, level);
}

void release(int index, FilterState& state, uint8_t level, int64_t stampMs) {
    state.blocked = false;
    forgetHistory(state);
    TagLiveState current = readTagLive(index);
    uint8_t quality = static_cast<uint8_t>(current.quality & ~g_chatterQuality);
    storeFilterChange(index, TagLiveState{static_cast<double>(level), quality, stampMs});
    gLogger.info("[TAG] %s tagIndex=%d chatter: quiet for %d ms, released at value %d", Tag[index].name, index,
                 g_tagFilters[index].chatterWindowMs, level);
}

// While blocked only raw changes count: a whole window without one releases the tag.
void whileBlocked(int index, FilterState& state, uint8_t level, int64_t stampMs) {
    if (level != state.lastRawLevel || stampMs < state.lastRawChangeMs) {
        state.lastRawLevel = level;
        state.lastRawChangeMs = stampMs;
        return;
    }
    if (stampMs - state.lastRawChangeMs >= g_tagFilters[index].chatterWindowMs) release(index, state, level, stampMs);
}

}  // namespace

void prepareInputFilters() {
    const int count = tagCountNow();
    states.assign(static_cast<std::size_t>(count), FilterState{});
    statesLoad = g_filterLoadCount;
    std::fill(std::begin(g_inputFilterPending), std::end(g_inputFilterPending), false);
    std::fill(std::begin(g_pendingTagsOfCard), std::end(g_pendingTagsOfCard), uint16_t{0});
    mapTagsToCards();
    for (int index = 0; index < count; ++index) {
        int32_t chatterCount = g_tagFilters[index].chatterCount;
        if (chatterCount > 0) states[index].accepted.assign(static_cast<std::size_t>(chatterCount) + 1, 0);
    }
}

namespace {

bool filterLevel(FilterState* state, int index, uint8_t level, int64_t stampMs, int64_t& acceptedStampMs) {
    acceptedStampMs = stampMs;
    if (!state) return level != acceptedLevel(index);  // no state made for this start: unfiltered
    if (state->blocked) {
        whileBlocked(index, *state, level, stampMs);
        return false;
    }
    if (level == acceptedLevel(index)) {
        state->candidate = false;  // a bounce: back before it held long enough
        return false;
    }
    // A wall clock stepped back would hold the candidate for as long again; it restarts instead.
    if (!state->candidate || state->candidateLevel != level || stampMs < state->candidateStampMs) {
        state->candidate = true;
        state->candidateLevel = level;
        state->candidateStampMs = stampMs;
    }
    const TagFilterSettings& settings = g_tagFilters[index];
    if (stampMs - state->candidateStampMs < settings.debounceMs) return false;
    state->candidate = false;
    acceptedStampMs = state->candidateStampMs;
    if (chatterExceeded(*state, settings, acceptedStampMs)) {
        block(index, *state, level, stampMs);
        return false;
    }
    return true;
}

}  // namespace

bool filterInputLevel(int index, uint8_t level, int64_t stampMs, int64_t& acceptedStampMs) {
    FilterState* state = stateOf(index);
    bool accepted = filterLevel(state, index, level, stampMs, acceptedStampMs);
    setPending(index, state && (state->candidate || state->blocked));
    return accepted;
}

void dropInputCandidates(const InterfaceInfo& card) {
    for (int position = 0; position < card.tagCount; ++position) {
        const int index = card.tagIndex[position];
        if (FilterState* state = stateOf(index)) {
            state->candidate = false;
            setPending(index, state->blocked);
        }
    }
}

uint8_t heldChatterBits(int index) {
    const FilterState* state = stateOf(index);
    return state && state->blocked ? g_chatterQuality : 0;
}
