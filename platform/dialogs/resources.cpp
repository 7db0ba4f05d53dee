#include "resources.h"
#include "words.h"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "resource_format.h"

namespace dialogs {

namespace {

// One registered .res file, and what has been read from it so far.
struct Module {
    const char* name;
    std::vector<ResourceEntry> entries;
};

// Reading into structures happens on first use and is kept: the pointers
// handed out live as long as the process, as the platform's resources do.
struct Registry {
    std::mutex lock;
    std::vector<Module> modules;
    IconImageIndex iconImages; // of every module, the first registered first
    std::map<int, std::unique_ptr<CompiledDialog>> dialogs;
    std::map<int, std::unique_ptr<CompiledIcon>> icons;
    std::map<int, std::unique_ptr<CompiledVersion>> versions;
};

// A function-local object, so that registering from another translation
// unit's static initialiser never runs before it exists. Never destroyed:
// a thread may still look up while the process ends.
Registry& TheRegistry() {
    static auto* registry = new Registry();
    return *registry;
}

const ResourceEntry* Find(const Registry& registry, ResourceType type, int id, std::uint16_t language) {
    const auto wanted = static_cast<std::uint16_t>(type);
    if (id <= 0 || id > 0xFFFF) return nullptr;
    for (const Module& module : registry.modules) {
        const ResourceEntry* neutral = nullptr;
        const ResourceEntry* usEnglish = nullptr;
        const ResourceEntry* first = nullptr;
        for (const ResourceEntry& entry : module.entries) {
            if (entry.named || entry.type != wanted || entry.id != id) continue;
            if (language != kNeutralLanguage) {
                if (entry.language == language) return &entry;
                continue;
            }
            if (entry.language == kNeutralLanguage && neutral == nullptr) neutral = &entry;
            if (entry.language == kUsEnglish && usEnglish == nullptr) usEnglish = &entry;
            if (first == nullptr) first = &entry;
        }
        if (neutral) return neutral;
        if (usEnglish) return usEnglish;
        if (first) return first;
    }
    return nullptr;
}

const char* ModuleOf(const Registry& registry, const ResourceEntry* entry) {
    for (const Module& module : registry.modules) {
        if (!module.entries.empty() && entry >= &module.entries.front() && entry <= &module.entries.back())
            return module.name;
    }
    return "?";
}

// Reads a resource once, with read(entry, error), and keeps the result;
// a failure is reported once and gives null ever after.
template <typename T, typename Read>
T* ReadOnce(Registry& registry, std::map<int, std::unique_ptr<T>>& cache, ResourceType type, int id, Read read) {
    if (auto found = cache.find(id); found != cache.end()) return found->second.get();
    const ResourceEntry* entry = Find(registry, type, id, kNeutralLanguage);
    if (entry == nullptr) return nullptr;
    std::string error;
    std::unique_ptr<T> value = read(*entry, error);
    if (value == nullptr)
        std::fprintf(stderr, words::Tr("dialogs: cannot read the resources of %s: %s\n"), ModuleOf(registry, entry),
                     error.c_str());
    return cache.emplace(id, std::move(value)).first->second.get();
}

} // namespace

void RegisterResources(const unsigned char* bytes, std::size_t size, const char* name) {
    Module module{name ? name : "?", {}};
    std::string error;
    if (!ReadResourceFile(bytes, size, module.entries, error)) {
        std::fprintf(stderr, words::Tr("dialogs: the resources of %s are damaged: %s\n"), module.name, error.c_str());
        return;
    }
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    // Moving the module keeps its entries where they are, so the index's
    // pointers stay good.
    registry.modules.push_back(std::move(module));
    registry.iconImages.AddAll(registry.modules.back().entries);
}

ResourceData FindResourceData(ResourceType type, int id, std::uint16_t language) {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    const ResourceEntry* entry = Find(registry, type, id, language);
    if (entry == nullptr) return {nullptr, 0};
    return {entry->data, entry->size};
}

const DialogTemplate* FindDialogTemplate(int id) {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    CompiledDialog* dialog = ReadOnce(registry, registry.dialogs, ResourceType::Dialog, id,
                                      [id](const ResourceEntry& entry, std::string& error) {
                                          return ReadDialogTemplate(id, entry.data, entry.size, error);
                                      });
    return dialog ? &dialog->view : nullptr;
}

const IconResource* FindIconResource(int id) {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    CompiledIcon* icon = ReadOnce(registry, registry.icons, ResourceType::IconGroup, id,
                                  [&registry, id](const ResourceEntry& group, std::string& error) {
                                      // The images in the group's language, as the compiler wrote them.
                                      IconImageLookup image = [&registry, &group](std::uint16_t imageId) {
                                          return registry.iconImages.Find(imageId, group.language);
                                      };
                                      return ReadIconGroup(id, group.data, group.size, image, error);
                                  });
    return icon ? &icon->view : nullptr;
}

const VersionResource* FindVersionResource(int id) {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    CompiledVersion* version = ReadOnce(registry, registry.versions, ResourceType::Version, id,
                                        [id](const ResourceEntry& entry, std::string& error) {
                                            return ReadVersionResource(id, entry.data, entry.size, error);
                                        });
    return version ? &version->view : nullptr;
}

} // namespace dialogs
