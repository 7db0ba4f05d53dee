#include "resources.h"

#include <vector>

namespace dialogs {

namespace {

// A function-local table, so that registering from another translation
// unit's static initialiser never runs before the table exists.
std::vector<const ResourceTable*>& Tables() {
    static std::vector<const ResourceTable*> tables;
    return tables;
}

// The first registered table that holds the id wins.
template <typename T>
const T* Find(int id, const T* ResourceTable::*items, int ResourceTable::*count) {
    for (const ResourceTable* table : Tables()) {
        const T* first = table->*items;
        for (int i = 0; first != nullptr && i < table->*count; ++i) {
            if (first[i].id == id) return &first[i];
        }
    }
    return nullptr;
}

} // namespace

void RegisterResources(const ResourceTable& table) {
    Tables().push_back(&table);
}

const DialogTemplate* FindDialogTemplate(int id) {
    return Find(id, &ResourceTable::dialogs, &ResourceTable::dialogCount);
}

const IconResource* FindIconResource(int id) {
    return Find(id, &ResourceTable::icons, &ResourceTable::iconCount);
}

const VersionResource* FindVersionResource(int id) {
    return Find(id, &ResourceTable::versions, &ResourceTable::versionCount);
}

} // namespace dialogs
