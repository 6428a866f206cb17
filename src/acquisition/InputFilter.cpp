// Per-tag debounce candidates and chatter history of the filtered inputs.
#include "InputFilter.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "../tagdb/PointSettings.h"
#include "PulseCounters.h"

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

    // The next good read of the card is its initial state, not a change: at a
    // start, and after the card was declared removed.
    bool learning = false;
    // Edge-driven readers: the line's level after the last edge or read given.
    uint8_t lineLevel = 0;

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

// How long a candidate at `level` must hold: its Debounce, and for a double
// point's intermediate or faulty state at least its Intermediate.
int64_t holdMs(int index, uint8_t level) {
    const int64_t debounce = g_tagFilters[index].debounceMs;
    if (!isDoublePoint(index) || level == 1 || level == 2) return debounce;
    return std::max<int64_t>(debounce, g_tagIntermediateMs[index]);
}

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
void storeFilterChange(int index, TagLiveState state) {
    state.quality = withClockQuality(state.quality);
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
    const uint8_t quality = static_cast<uint8_t>(g_chatterQuality | pointQualityBits(index, level));
    storeFilterChange(index, TagLiveState{static_cast<double>(level), quality, stampMs});
    gLogger.warn("[TAG] %s tagIndex=%d chatter: more than %d changes within %d ms, blocked at value %d",
                 Tag[index].name, index, settings.chatterCount, settings.chatterWindowMs, level);
}

void release(int index, FilterState& state, uint8_t level, int64_t stampMs) {
    state.blocked = false;
    forgetHistory(state);
    TagLiveState current = readTagLive(index);
    uint8_t quality = static_cast<uint8_t>((current.quality & ~g_chatterQuality & ~pointQualityBits(index, 3)) |
                                           pointQualityBits(index, level));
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
        // Pending while it learns, so that its reader passes the first level even when unchanged.
        if (inputFiltered(index)) {
            states[index].learning = true;
            setPending(index, true);
        }
    }
}

namespace {

// The first good read of the card: the level is the tag's state at once,
// stamped at the read, and no change to count. A blocked tag stays blocked, its
// quiet time counted from here: what happened while the card was away was
// not seen. True when the caller is to store the new level as a change; the
// good quality of an unchanged level is stored here, without a change's log
// line, as a good probe stores it.
bool learn(int index, FilterState& state, uint8_t level, int64_t stampMs) {
    state.learning = false;
    state.candidate = false;
    state.lineLevel = level;
    if (isCounter(index)) {
        learnCounterLevel(index, level, stampMs);
        return false;
    }
    if (state.blocked) {
        state.lastRawLevel = level;
        state.lastRawChangeMs = stampMs;
        return false;
    }
    if (level != acceptedLevel(index)) return true;
    TagLiveState current = readTagLive(index);
    const uint8_t own = pointQualityBits(index, level);
    if ((current.quality & ~g_clockQualityBits) != own)
        storeFilterChange(index, TagLiveState{current.value, own, stampMs});
    return false;
}

bool filterLevel(FilterState* state, int index, uint8_t level, int64_t stampMs, int64_t& acceptedStampMs) {
    acceptedStampMs = stampMs;
    if (!state) return level != acceptedLevel(index);  // no state made for this start: unfiltered
    if (state->learning) return learn(index, *state, level, stampMs);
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
    if (stampMs - state->candidateStampMs < holdMs(index, level)) return false;
    state->candidate = false;
    acceptedStampMs = state->candidateStampMs;
    if (chatterExceeded(*state, settings, acceptedStampMs)) {
        block(index, *state, level, stampMs);
        return false;
    }
    return true;
}

void updatePending(int index, const FilterState* state) {
    setPending(index, state && (state->candidate || state->blocked || state->learning));
}

// Edge-driven: the candidate's level held from its edge until decidedMs.
bool heldLongEnough(const FilterState& state, int index, int64_t decidedMs) {
    return state.candidate && decidedMs - state.candidateStampMs >= holdMs(index, state.candidateLevel);
}

// Accepts the candidate, stamped at its edge; it counts towards chatter there.
// False when it exceeded the count: the block is stored instead.
bool acceptCandidate(int index, FilterState& state, AcceptedLevel& accepted) {
    state.candidate = false;
    accepted = AcceptedLevel{state.candidateLevel, state.candidateStampMs};
    if (!chatterExceeded(state, g_tagFilters[index], accepted.stampMs)) return true;
    block(index, state, accepted.level, accepted.stampMs);
    return false;
}

// An edge to `level` at stampMs. The candidate before it is accepted when it
// held long enough; the edge starts a candidate unless it returns to the
// accepted level. At most one change is accepted per edge: with no debounce
// every candidate is accepted at its own edge, so none is left for the next.
bool edgeTo(int index, FilterState& state, uint8_t level, int64_t stampMs, AcceptedLevel& accepted) {
    state.lineLevel = level;
    const int32_t windowMs = g_tagFilters[index].chatterWindowMs;
    if (state.blocked && stampMs - state.lastRawChangeMs >= windowMs) {
        // The edge proves the quiet window before it: released at its end.
        release(index, state, state.lastRawLevel, state.lastRawChangeMs + windowMs);
    }
    if (state.blocked) {
        state.lastRawLevel = level;
        state.lastRawChangeMs = stampMs;
        return false;
    }
    bool taken = false;
    uint8_t current = acceptedLevel(index);
    if (heldLongEnough(state, index, stampMs)) {
        taken = acceptCandidate(index, state, accepted);
        if (taken) current = accepted.level;
        if (state.blocked) {
            state.lastRawLevel = level;
            state.lastRawChangeMs = stampMs;
            return false;
        }
    }
    state.candidate = level != current;
    state.candidateLevel = level;
    state.candidateStampMs = stampMs;
    if (!taken && heldLongEnough(state, index, stampMs)) taken = acceptCandidate(index, state, accepted);
    return taken;
}

}  // namespace

bool filterInputLevel(int index, uint8_t level, int64_t stampMs, int64_t& acceptedStampMs) {
    FilterState* state = stateOf(index);
    bool accepted = filterLevel(state, index, level, stampMs, acceptedStampMs);
    updatePending(index, state);
    return accepted;
}

bool inputFilterOnEdges(int index) {
    const FilterState* state = stateOf(index);
    return state && inputFiltered(index);
}

bool filterInputEdge(int index, int64_t stampMs, AcceptedLevel& accepted, uint8_t toggle) {
    FilterState* state = stateOf(index);
    if (!state || state->learning) return false;  // edges before the first good read are not changes
    bool taken = edgeTo(index, *state, static_cast<uint8_t>(state->lineLevel ^ toggle), stampMs, accepted);
    updatePending(index, state);
    return taken;
}

bool filterInputRead(int index, uint8_t level, int64_t stampMs, AcceptedLevel& accepted) {
    accepted = AcceptedLevel{level, stampMs};
    FilterState* state = stateOf(index);
    if (!state) return level != acceptedLevel(index);
    bool taken = false;
    if (state->learning) {
        taken = learn(index, *state, level, stampMs);
    } else if (level != state->lineLevel) {
        // A level no edge announced (a late or a lost edge): it changed by the read.
        taken = edgeTo(index, *state, level, stampMs, accepted);
    } else if (state->blocked) {
        // A wall clock stepped back restarts the quiet time, as in the poll pass.
        if (stampMs < state->lastRawChangeMs) state->lastRawChangeMs = stampMs;
        if (stampMs - state->lastRawChangeMs >= g_tagFilters[index].chatterWindowMs)
            release(index, *state, level, stampMs);
    } else if (state->candidate && stampMs < state->candidateStampMs) {
        state->candidateStampMs = stampMs;  // likewise the candidate
    } else if (heldLongEnough(*state, index, stampMs)) {
        taken = acceptCandidate(index, *state, accepted);
    }
    updatePending(index, state);
    return taken;
}

void dropInputCandidates(const InterfaceInfo& card) {
    for (int position = 0; position < card.tagCount; ++position) {
        const int index = card.tagIndex[position];
        if (FilterState* state = stateOf(index)) {
            state->candidate = false;
            state->learning = inputFiltered(index);
            updatePending(index, state);
        }
    }
}

uint8_t heldChatterBits(int index) {
    const uint8_t own = isDoublePoint(index) ? pointQualityBits(index, storedLevel(index)) : 0;
    const FilterState* state = stateOf(index);
    return static_cast<uint8_t>((state && state->blocked ? g_chatterQuality : 0) | own | counterQualityBits(index));
}
