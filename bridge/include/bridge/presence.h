// Whether a data server runs on this computer: it keeps a named shared-memory
// marker for as long as it runs.
#pragma once

// Name of the marker the data server creates at start and removes at exit.
inline constexpr const char* kDataServerMarker = "/MySharedData";

// True when the marker can be opened for reading. Opens it and closes it at
// once; never creates it.
bool DataServerPresent();
// The same for a marker of another name (tests run servers with their own).
bool DataServerPresent(const char* markerName);
