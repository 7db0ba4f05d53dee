#include "resource_format.h"

#include <algorithm>
#include <cstdio>

#include "control_kinds.h"

namespace dialogs {

namespace {

// A little-endian view of one resource's bytes. Every read checks its
// bounds; the first failed read leaves the view failed, and later reads
// give zeros, so a parser can read a whole structure and check once.
class Bytes {
public:
    Bytes(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

    bool Failed() const { return failed_; }
    std::size_t Size() const { return size_; }
    std::size_t At() const { return at_; }
    void Seek(std::size_t at) {
        if (at > size_) failed_ = true;
        else at_ = at;
    }
    // Skips to the next multiple of four from the start of the data, as the
    // formats align their parts.
    void Align() { Seek((at_ + 3) & ~std::size_t{3}); }
    void Skip(std::size_t count) {
        if (count > size_ - at_) failed_ = true;
        else at_ += count;
    }

    std::uint8_t U8() {
        if (failed_ || size_ - at_ < 1) return Reject();
        return data_[at_++];
    }
    std::uint16_t U16() {
        if (failed_ || size_ - at_ < 2) return Reject();
        auto value = static_cast<std::uint16_t>(data_[at_] | data_[at_ + 1] << 8);
        at_ += 2;
        return value;
    }
    std::uint32_t U32() {
        std::uint32_t low = U16();
        return low | static_cast<std::uint32_t>(U16()) << 16;
    }
    std::int16_t S16() { return static_cast<std::int16_t>(U16()); }

    // A NUL-terminated UTF-16 string, as UTF-8; the terminator must lie
    // inside the data.
    std::string Text() {
        std::string text;
        for (;;) {
            std::uint32_t unit = U16();
            if (failed_ || unit == 0) return text;
            if (unit >= 0xD800 && unit < 0xDC00 && size_ - at_ >= 2) {
                std::uint32_t low = static_cast<std::uint32_t>(data_[at_] | data_[at_ + 1] << 8);
                if (low >= 0xDC00 && low < 0xE000) {
                    at_ += 2;
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                }
            }
            if (unit >= 0xD800 && unit < 0xE000) unit = 0xFFFD; // a lone surrogate
            AppendUtf8(text, unit);
        }
    }

    // A name or an ordinal (0xFFFF and a number), or nothing (0x0000).
    struct NameOrOrdinal {
        bool present = false;
        bool isOrdinal = false;
        std::uint16_t ordinal = 0;
        std::string name;
    };
    NameOrOrdinal ReadNameOrOrdinal() {
        NameOrOrdinal result;
        if (failed_ || size_ - at_ < 2) {
            Reject();
            return result;
        }
        std::uint32_t first = static_cast<std::uint32_t>(data_[at_] | data_[at_ + 1] << 8);
        if (first == 0x0000) {
            at_ += 2;
            return result;
        }
        result.present = true;
        if (first == 0xFFFF) {
            at_ += 2;
            result.isOrdinal = true;
            result.ordinal = U16();
            return result;
        }
        result.name = Text();
        return result;
    }

private:
    std::uint8_t Reject() {
        failed_ = true;
        return 0;
    }

    static void AppendUtf8(std::string& out, std::uint32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }

    const unsigned char* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    bool failed_ = false;
};

// A style, a class or a language in an error: 0x and at least four digits.
std::string HexValue(std::uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%04X", value);
    return buffer;
}

// The bytes are rejected: the error says why, the reader gives its failure.
bool Reject(std::string& error, const std::string& message) {
    error = message;
    return false;
}

template <typename T>
std::unique_ptr<T> Reject(std::string& error, const std::string& message) {
    error = message;
    return nullptr;
}

} // namespace

bool ReadResourceFile(const unsigned char* bytes, std::size_t size, std::vector<ResourceEntry>& entries,
                      std::string& error) {
    entries.clear();
    Bytes in(bytes, size);
    // Each entry: a header with the data's and its own size, the type and
    // name, then the data, each part padded to four bytes. The file opens
    // with an empty entry that marks it as a 32-bit resource file.
    int index = 0;
    while (in.At() < size) {
        const std::size_t start = in.At();
        const std::string where = "entry " + std::to_string(index) + " at offset " + std::to_string(start);
        std::uint32_t dataSize = in.U32();
        std::uint32_t headerSize = in.U32();
        Bytes::NameOrOrdinal type = in.ReadNameOrOrdinal();
        Bytes::NameOrOrdinal name = in.ReadNameOrOrdinal();
        in.Align();
        in.Skip(4 + 2); // data version, memory flags
        std::uint16_t language = in.U16();
        in.Skip(4 + 4); // version, characteristics
        if (in.Failed()) return Reject(error, where + ": the header is cut short");
        if (headerSize < in.At() - start || headerSize > size - start)
            return Reject(error, where + ": header size " + std::to_string(headerSize) + " does not fit");
        const std::size_t dataStart = start + headerSize;
        if (dataSize > size - dataStart)
            return Reject(error, where + ": " + std::to_string(dataSize) + " bytes of data do not fit in the file");
        if (index == 0) {
            if (dataSize != 0 || !type.isOrdinal || type.ordinal != 0)
                return Reject(error, "not a 32-bit resource file: it must open with an empty entry");
        } else {
            ResourceEntry entry{};
            entry.named = (type.present && !type.isOrdinal) || (name.present && !name.isOrdinal);
            entry.type = type.isOrdinal ? type.ordinal : 0;
            entry.id = name.isOrdinal ? name.ordinal : 0;
            entry.language = language;
            entry.data = bytes + dataStart;
            entry.size = dataSize;
            entries.push_back(entry);
        }
        // The last entry's padding may be left out.
        in.Seek(std::min((dataStart + dataSize + 3) & ~std::size_t{3}, size));
        ++index;
    }
    if (index == 0) return Reject(error, "not a 32-bit resource file: it is empty");
    return true;
}

std::unique_ptr<CompiledDialog> ReadDialogTemplate(int id, const unsigned char* data, std::size_t size,
                                                   std::string& error) {
    const std::string where = "dialog " + std::to_string(id);
    Bytes in(data, size);
    auto dialog = std::make_unique<CompiledDialog>();
    DialogTemplate& view = dialog->view;

    std::uint16_t version = in.U16();
    std::uint16_t signature = in.U16();
    if (in.Failed()) return Reject<CompiledDialog>(error, where + ": the template is cut short");
    if (version != 1 || signature != 0xFFFF)
        return Reject<CompiledDialog>(error, where + ": not an extended dialog template (DIALOGEX)");
    in.Skip(4); // help id
    view.id = id;
    view.extended = true;
    view.exStyle = in.U32();
    view.style = in.U32();
    const std::uint16_t count = in.U16();
    view.x = in.S16();
    view.y = in.S16();
    view.cx = in.S16();
    view.cy = in.S16();
    Bytes::NameOrOrdinal menu = in.ReadNameOrOrdinal();
    Bytes::NameOrOrdinal windowClass = in.ReadNameOrOrdinal();
    dialog->caption = in.Text();
    if ((view.style & DS_SETFONT) != 0) {
        view.font.pointSize = in.U16();
        view.font.weight = in.U16();
        view.font.italic = in.U8() != 0;
        view.font.charset = in.U8();
        dialog->face = in.Text();
    }
    if (in.Failed()) return Reject<CompiledDialog>(error, where + ": the template is cut short");
    if (count > kMaxDialogControls)
        return Reject<CompiledDialog>(error, where + ": it holds " + std::to_string(count) + " controls, more than the " +
                                               std::to_string(kMaxDialogControls) + " a dialog may have");
    if (menu.present) return Reject<CompiledDialog>(error, where + ": menus in dialogs are not supported");
    if (windowClass.present)
        return Reject<CompiledDialog>(error, where + ": dialogs of a window class of their own are not supported");

    dialog->controls.reserve(count);
    dialog->texts.reserve(count);
    for (int i = 0; i < count; ++i) {
        const std::string control = where + ", control " + std::to_string(i + 1);
        in.Align();
        in.Skip(4); // help id
        ControlTemplate item{};
        item.exStyle = in.U32();
        item.style = in.U32();
        item.x = in.S16();
        item.y = in.S16();
        item.cx = in.S16();
        item.cy = in.S16();
        item.id = static_cast<std::int32_t>(in.U32());
        Bytes::NameOrOrdinal itemClass = in.ReadNameOrOrdinal();
        Bytes::NameOrOrdinal title = in.ReadNameOrOrdinal();
        std::uint16_t extra = in.U16();
        in.Skip(extra); // creation data, for the control alone
        if (in.Failed()) return Reject<CompiledDialog>(error, control + ": the template is cut short");

        const ControlKindInfo* kind = nullptr;
        if (itemClass.isOrdinal) kind = FindControlKind(itemClass.ordinal, item.style);
        if (kind == nullptr) {
            std::string named =
                itemClass.isOrdinal ? "class " + HexValue(itemClass.ordinal) : "class \"" + itemClass.name + "\"";
            return Reject<CompiledDialog>(error, control + ": " + named + " with style " + HexValue(item.style) +
                                                   " is no control kind the library makes");
        }
        if (title.isOrdinal)
            return Reject<CompiledDialog>(error, control + ": a title given by resource id is not supported");
        item.kind = kind->kind;
        dialog->texts.push_back(title.name);
        dialog->controls.push_back(item);
    }

    // The pointers last, once no vector or string moves any more.
    view.caption = dialog->caption.c_str();
    view.font.face = dialog->face.c_str();
    for (std::size_t i = 0; i < dialog->controls.size(); ++i) dialog->controls[i].text = dialog->texts[i].c_str();
    view.controls = dialog->controls.empty() ? nullptr : dialog->controls.data();
    view.controlCount = static_cast<int>(dialog->controls.size());
    return dialog;
}

void IconImageIndex::Add(const ResourceEntry& entry) {
    if (entry.named || entry.type != static_cast<std::uint16_t>(ResourceType::IconImage) || entry.id == 0) return;
    images_.emplace(std::uint32_t{entry.language} << 16 | entry.id, &entry);
}

const ResourceEntry* IconImageIndex::Find(std::uint16_t imageId, std::uint16_t language) const {
    auto found = images_.find(std::uint32_t{language} << 16 | imageId);
    return found == images_.end() ? nullptr : found->second;
}

std::unique_ptr<CompiledIcon> ReadIconGroup(int id, const unsigned char* data, std::size_t size,
                                            const IconImageLookup& image, std::string& error) {
    const std::string where = "icon group " + std::to_string(id);
    Bytes in(data, size);
    std::uint16_t reserved = in.U16();
    std::uint16_t type = in.U16();
    std::uint16_t count = in.U16();
    if (in.Failed()) return Reject<CompiledIcon>(error, where + ": the group is cut short");
    if (reserved != 0 || type != 1) return Reject<CompiledIcon>(error, where + ": not an icon group");
    if (count == 0) return Reject<CompiledIcon>(error, where + ": the group holds no image");

    // The .ico file: its directory (ICONDIR and an ICONDIRENTRY per image,
    // which is the group's GRPICONDIRENTRY with a file offset in place of
    // the image's id), then the images in the same order.
    auto icon = std::make_unique<CompiledIcon>();
    std::vector<unsigned char>& file = icon->file;
    auto put16 = [&file](std::uint32_t value) {
        file.push_back(static_cast<unsigned char>(value));
        file.push_back(static_cast<unsigned char>(value >> 8));
    };
    auto put32 = [&put16](std::uint32_t value) {
        put16(value & 0xFFFF);
        put16(value >> 16);
    };
    put16(0);
    put16(1);
    put16(count);
    std::vector<const ResourceEntry*> images;
    std::uint32_t offset = 6 + 16u * count;
    for (int i = 0; i < count; ++i) {
        const std::string entry = where + ", image " + std::to_string(i + 1);
        unsigned char head[4];
        for (unsigned char& b : head) b = in.U8(); // width, height, colours, reserved
        std::uint16_t planes = in.U16();
        std::uint16_t bitCount = in.U16();
        std::uint32_t bytesInRes = in.U32();
        std::uint16_t imageId = in.U16();
        if (in.Failed()) return Reject<CompiledIcon>(error, where + ": the group is cut short");
        const ResourceEntry* found = image(imageId);
        if (found == nullptr) return Reject<CompiledIcon>(error, entry + ": no icon image " + std::to_string(imageId));
        if (found->size != bytesInRes || found->size == 0)
            return Reject<CompiledIcon>(error, entry + ": the group says " + std::to_string(bytesInRes) +
                                                 " bytes, image " + std::to_string(imageId) + " has " +
                                                 std::to_string(found->size));
        file.insert(file.end(), head, head + 4);
        put16(planes);
        put16(bitCount);
        put32(bytesInRes);
        put32(offset);
        offset += bytesInRes;
        images.push_back(found);
    }
    for (const ResourceEntry* found : images) file.insert(file.end(), found->data, found->data + found->size);
    icon->view = IconResource{id, file.data(), file.size()};
    return icon;
}

namespace {

// One node of a version block: its length, the length and type of its
// value, its key, then the value and the child nodes, each part aligned.
struct VersionNode {
    std::size_t end;
    std::uint16_t valueLength;
    std::uint16_t type; // 1: the value is text, its length counted in characters
    std::string key;
    std::size_t value;
    std::size_t children;
};

bool ReadVersionNode(Bytes& in, std::size_t limit, VersionNode& node) {
    const std::size_t start = in.At();
    std::uint16_t length = in.U16();
    node.valueLength = in.U16();
    node.type = in.U16();
    if (in.Failed() || length < 6 || length > limit - start) return false;
    Bytes inside = in; // reads that must stay inside the node
    node.end = start + length;
    node.key = inside.Text();
    if (inside.Failed() || inside.At() > node.end) return false;
    inside.Align();
    node.value = std::min(inside.At(), node.end);
    std::size_t valueBytes = node.type == 1 ? 2u * node.valueLength : node.valueLength;
    if (valueBytes > node.end - node.value) return false;
    node.children = std::min((node.value + valueBytes + 3) & ~std::size_t{3}, node.end);
    return true;
}

} // namespace

std::unique_ptr<CompiledVersion> ReadVersionResource(int id, const unsigned char* data, std::size_t size,
                                                     std::string& error) {
    const std::string where = "version block " + std::to_string(id);
    auto bad = [&](const std::string& what) { return Reject<CompiledVersion>(error, where + ": " + what); };
    Bytes in(data, size);
    VersionNode root;
    if (!ReadVersionNode(in, size, root)) return bad("the block is cut short or its lengths do not fit");
    if (root.key != "VS_VERSION_INFO") return bad("not a version block");
    if (root.valueLength != 52) return bad("the fixed part is missing");

    auto version = std::make_unique<CompiledVersion>();
    VersionResource& view = version->view;
    view.id = id;
    in.Seek(root.value);
    if (in.U32() != 0xFEEF04BD) return bad("the fixed part has no signature");
    in.Skip(4); // structure version
    auto parts = [&in](std::uint16_t(&out)[4]) {
        std::uint32_t high = in.U32();
        std::uint32_t low = in.U32();
        out[0] = static_cast<std::uint16_t>(high >> 16);
        out[1] = static_cast<std::uint16_t>(high);
        out[2] = static_cast<std::uint16_t>(low >> 16);
        out[3] = static_cast<std::uint16_t>(low);
    };
    parts(view.fileVersion);
    parts(view.productVersion);
    view.fileFlagsMask = in.U32();
    view.fileFlags = in.U32();
    view.fileOs = in.U32();
    view.fileType = in.U32();
    view.fileSubtype = in.U32();
    if (in.Failed()) return bad("the fixed part is cut short");

    // The children of a node, each read by visit; false at the first fault.
    auto children = [&in](const VersionNode& parent, auto&& visit) {
        for (std::size_t at = parent.children; at < parent.end;) {
            in.Seek(at);
            VersionNode child;
            if (!ReadVersionNode(in, parent.end, child) || !visit(child)) return false;
            at = (child.end + 3) & ~std::size_t{3};
        }
        return true;
    };
    std::string problem;
    bool read = children(root, [&](const VersionNode& block) {
        if (block.key == "StringFileInfo") {
            return children(block, [&](const VersionNode& table) {
                version->keys.push_back(table.key);
                version->strings.emplace_back();
                return children(table, [&](const VersionNode& value) {
                    Bytes text(data, std::min(value.children, value.end));
                    text.Seek(value.value);
                    std::string content = value.valueLength == 0 ? std::string() : text.Text();
                    if (text.Failed()) {
                        problem = "the value of " + value.key + " has no end";
                        return false;
                    }
                    version->strings.back().emplace_back(value.key, content);
                    return true;
                });
            });
        }
        if (block.key == "VarFileInfo") {
            return children(block, [&](const VersionNode& var) {
                if (var.key != "Translation" || var.valueLength % 4 != 0) {
                    problem = "VarFileInfo holds \"" + var.key + "\" where only a Translation list is read";
                    return false;
                }
                in.Seek(var.value);
                for (int i = 0; i < var.valueLength / 2; ++i) version->translations.push_back(in.U16());
                return !in.Failed();
            });
        }
        problem = "unknown block \"" + block.key + "\"";
        return false;
    });
    if (!read) return bad(problem.empty() ? "a block is cut short or its lengths do not fit" : problem);

    for (std::size_t t = 0; t < version->strings.size(); ++t) {
        std::vector<VersionString>& strings = version->stringViews.emplace_back();
        for (const auto& [name, value] : version->strings[t]) strings.push_back({name.c_str(), value.c_str()});
    }
    for (std::size_t t = 0; t < version->strings.size(); ++t) {
        const std::vector<VersionString>& strings = version->stringViews[t];
        version->tables.push_back(
            {version->keys[t].c_str(), strings.empty() ? nullptr : strings.data(), static_cast<int>(strings.size())});
    }
    view.stringTables = version->tables.empty() ? nullptr : version->tables.data();
    view.stringTableCount = static_cast<int>(version->tables.size());
    view.translations = version->translations.empty() ? nullptr : version->translations.data();
    view.translationPairCount = static_cast<int>(version->translations.size() / 2);
    return version;
}

bool CheckResourceFile(const unsigned char* bytes, std::size_t size, std::string& error) {
    std::vector<ResourceEntry> entries;
    if (!ReadResourceFile(bytes, size, entries, error)) return false;
    IconImageIndex images;
    images.AddAll(entries);
    for (const ResourceEntry& entry : entries) {
        if (entry.named) continue;
        const std::string language = " (language " + HexValue(entry.language) + ")";
        bool ok = true;
        switch (static_cast<ResourceType>(entry.type)) {
        case ResourceType::Dialog: ok = ReadDialogTemplate(entry.id, entry.data, entry.size, error) != nullptr; break;
        case ResourceType::IconGroup: {
            IconImageLookup image = [&](std::uint16_t imageId) { return images.Find(imageId, entry.language); };
            ok = ReadIconGroup(entry.id, entry.data, entry.size, image, error) != nullptr;
            break;
        }
        case ResourceType::Version: ok = ReadVersionResource(entry.id, entry.data, entry.size, error) != nullptr; break;
        default: break;
        }
        if (!ok) {
            error += language;
            return false;
        }
    }
    return true;
}

} // namespace dialogs
