// The package's resources, written afresh: the stub's resource tree with the
// author's version block, manifest description and icon group, laid out as a
// new resource section. The sections after it (only the relocations in the
// stub) move up or down with it, and the headers that describe them follow;
// every other byte of the stub stays as built.
#pragma once

#include <vector>

#include "PeImage.h"
#include "core/ProgressWindow.h"
#include "StubPack.h"

// The tools' PE reader (tools/common), by the plain names the builder uses.
namespace stubpack {
using toolcommon::FindResource;
using toolcommon::PeResource;
using toolcommon::PeResourceItem;
using toolcommon::PeResourceKey;
using toolcommon::PeSection;
using toolcommon::PeView;
using toolcommon::ReadPe;
using toolcommon::ReadResourceTree;
}  // namespace stubpack

namespace stubpack {

constexpr std::uint32_t kRtIcon = 3, kRtRcData = 10, kRtGroupIcon = 14, kRtVersion = 16,
                        kRtManifest = 24;
// The progress window's texts as the stub reads them (core/ProgressWindow.h):
// the resource's bytes; a text longer than one line holds, or with a control
// character, is refused naming its option and the limit.
Bytes ProgressTexts(const std::optional<std::string>& caption, const std::optional<std::string>& line);
// The resource type by which the stub's test build says that it is one.
constexpr const char16_t* kTestBuildType = u"TESTBUILD";

// The bytes of a resource section at sectionRva holding these resources:
// the directories (named entries first, then ids, each in ascending order),
// the data entries, the names, then the data, each block on 8 bytes.
Bytes WriteResourceTree(std::vector<toolcommon::PeResourceItem> items, std::uint32_t sectionRva);

// The stub with its resource section replaced by one holding items.
// Refuses a stub whose resource section is followed by anything but its
// relocations, or by bytes after its last section.
Bytes ReplaceResources(const Bytes& stub, const std::vector<toolcommon::PeResourceItem>& items);

// The stub's resources with the options' version block, manifest
// description and icon, written into a copy of the stub. A stub without a
// resource section is taken as it is, unless an option needs one.
Bytes RebuildResources(const Bytes& stub, const PackOptions& options);

// Whether the options change any resource.
bool ChangesResources(const PackOptions& options);

}  // namespace stubpack
