// The simulated machine's registry: keys and values a test lists, and the
// registry services over them. Keys and value names compare without case.
#include "sim/SimMachine.h"

namespace stub::sim {

// ---- Registry ---------------------------------------------------------------------

namespace {

const char* const kCurrentVersionKey = "HKLM\\SOFTWARE\\MICROSOFT\\WINDOWS NT\\CURRENTVERSION";

}  // namespace

void SimWindows::SetReleaseId(const std::string& text) {
    RegValue value{RegSz, std::vector<u8>(text.begin(), text.end())};
    value.data.push_back(0);
    registry[kCurrentVersionKey]["ReleaseId"] = std::move(value);
}

void SimWindows::RemoveReleaseId() {
    for (auto& [key, values] : registry) {
        if (!SameText(key, kCurrentVersionKey)) continue;
        for (auto it = values.begin(); it != values.end();)
            it = SameText(it->first, "ReleaseId") ? values.erase(it) : std::next(it);
    }
}

// A key handle's registry path; false when it is none.
bool SimWindows::Impl::KeyPathOf(Handle key, std::string& path) {
    if (key == HkeyLocalMachine) {
        path = "HKLM";
        return true;
    }
    HandleRecord* rec = Find(key, Kind::Registry);
    if (rec) path = rec->keyPath;
    return rec != nullptr;
}

// Registry keys exist when listed, or when a listed key lies below them.
bool SimWindows::Impl::KeyExists(const std::string& path) const {
    if (SameText(path, "HKLM")) return true;
    std::string want = UpperText(path);
    for (const auto& [key, values] : m.registry) {
        std::string k = UpperText(key);
        if (k == want || k.rfind(want + "\\", 0) == 0) return true;
    }
    return false;
}

const SimWindows::RegValue* SimWindows::Impl::FindValue(const std::string& keyPath,
                                                        const char* name) const {
    std::string valueName = name ? name : "";
    for (const auto& [key, values] : m.registry) {
        if (!SameText(key, keyPath)) continue;
        for (const auto& [n, value] : values)
            if (SameText(n, valueName)) return &value;
    }
    return nullptr;
}

i32 SimWindows::RegOpenKeyExA(Handle key, const char* subKey, u32 options, u32 desired,
                              Handle* result) {
    CallArg base = key == HkeyLocalMachine ? Word("HKLM") : H(key);
    if (impl_->Enter("RegOpenKeyExA", {base, Q(subKey), D(options), X(desired), P(result)}))
        return ErrorAccessDenied;
    if (!result) return ErrorInvalidParameter;
    std::string path;
    if (!impl_->KeyPathOf(key, path)) return ErrorInvalidHandle;
    if (subKey && *subKey) path += std::string("\\") + subKey;
    if (!impl_->KeyExists(path)) return ErrorFileNotFound;
    Impl::HandleRecord rec{Impl::Kind::Registry};
    rec.keyPath = path;
    *result = impl_->NewHandle(std::move(rec));
    return 0;
}

i32 SimWindows::RegQueryValueExA(Handle key, const char* valueName, u32* reserved, u32* type,
                                 u8* data, u32* dataSize) {
    if (impl_->Enter("RegQueryValueExA",
                     {H(key), Q(valueName), P(reserved), P(type), P(data), Ref(dataSize)}))
        return ErrorAccessDenied;
    if (reserved || (data && !dataSize)) return ErrorInvalidParameter;
    std::string path;
    if (!impl_->KeyPathOf(key, path)) return ErrorInvalidHandle;
    const RegValue* value = impl_->FindValue(path, valueName);
    if (!value) return ErrorFileNotFound;
    if (type) *type = value->type;
    u32 needed = u32(value->data.size());
    if (data && *dataSize < needed) {
        *dataSize = needed;
        return ErrorMoreData;
    }
    if (data && needed) std::memcpy(data, value->data.data(), needed);
    if (dataSize) *dataSize = needed;
    return 0;
}

i32 SimWindows::RegCloseKey(Handle key) {
    if (impl_->Enter("RegCloseKey", {key == HkeyLocalMachine ? Word("HKLM") : H(key)}))
        return ErrorAccessDenied;
    if (key == HkeyLocalMachine) return 0;
    if (!impl_->Find(key, Impl::Kind::Registry)) return ErrorInvalidHandle;
    impl_->handles.erase(key);
    return 0;
}

}  // namespace stub::sim
