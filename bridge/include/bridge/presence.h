// Whether a data server of this user runs on this computer: it keeps a
// named shared-memory marker for as long as it runs. Shared-memory names are
// one namespace for the whole computer, so the marker carries the user's id:
// one user's server neither blocks nor stands in for another user's.
#pragma once

#include <string>

// Start of the marker's name; the user's marker is this, a '-' and the user
// id in decimal ("/MySharedData-1000").
inline constexpr const char* kDataServerMarkerBase = "/MySharedData";

// The marker of the calling user's data server.
std::string DataServerMarkerName();

// True when the user's marker can be opened for reading and belongs to the
// user. Opens it and closes it at once; never creates it.
bool DataServerPresent();
// The same for a marker of another name (tests run servers with their own).
bool DataServerPresent(const char* markerName);
