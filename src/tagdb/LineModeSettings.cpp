// The <Drv> attributes InputEvents, ScanPriority, HeldOutputs and ParallelBuses.
#include "LineModeSettings.h"

#include <tinyxml2.h>

#include "Attributes.h"
#include "TagDatabase.h"

LineModes g_lineModes;

namespace {

// A flag present is logged with the value used; a bad one is warned about first and leaves the mode off.
bool switchAttribute(const tinyxml2::XMLElement& drv, const char* name) {
    const char* text = drv.Attribute(name);
    if (!text) return false;
    const AttributeDeclaration& declaration = *findDeclaredAttribute(name);
    AttributeValue used = parseAttributeValue(declaration, text, 0);
    if (used.problem != ValueProblem::none)
        gLogger.warn("%s", attributeValueWarning(declaration, "Drv", text, used).c_str());
    gLogger.info("%s : %d", name, static_cast<int>(used.value));
    return used.value != 0;
}

int priorityAttribute(const tinyxml2::XMLElement& drv) {
    const char* text = drv.Attribute("ScanPriority");
    if (!text) return 0;
    const AttributeDeclaration& declaration = *findDeclaredAttribute("ScanPriority");
    AttributeValue used = parseAttributeValue(declaration, text, 0);
    switch (used.problem) {
        case ValueProblem::unreadable:
            gLogger.warn("%s", attributeValueWarning(declaration, "Drv", text, used).c_str());
            return 0;
        case ValueProblem::outOfRange:
            gLogger.error("ScanPriority %s is outside %d to %d; the scan thread keeps the inherited policy", text,
                          static_cast<int>(declaration.low), static_cast<int>(declaration.high));
            return 0;
        case ValueProblem::none: break;
    }
    gLogger.info("ScanPriority : %d", static_cast<int>(used.value));
    return static_cast<int>(used.value);
}

}  // namespace

LineModeSettings parseLineModeSettings(const tinyxml2::XMLElement* drv) {
    LineModeSettings settings;
    if (!drv) return settings;
    settings.inputEvents = switchAttribute(*drv, "InputEvents");
    settings.scanPriority = priorityAttribute(*drv);
    settings.heldOutputs = switchAttribute(*drv, "HeldOutputs");
    settings.parallelBuses = switchAttribute(*drv, "ParallelBuses");
    return settings;
}

void applyLineModeSettings(const tinyxml2::XMLElement* drv) {
    LineModeSettings settings = parseLineModeSettings(drv);
    g_lineModes.inputEvents.store(settings.inputEvents);
    g_lineModes.scanPriority.store(settings.scanPriority);
    g_lineModes.heldOutputs.store(settings.heldOutputs);
    g_lineModes.parallelBuses.store(settings.parallelBuses);
}
