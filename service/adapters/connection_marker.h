// The process-wide billing connection marker. Connectors and the billing
// SDK's threads change it, so every change goes through one lock.
#pragma once

#include <string>

// Up: creates the marker when absent and then logs okayText. Down: removes
// it when present and logs "charge adapter connect failed." in every case.
void setConnectionMarker(bool up, const std::string& okayText);
// Removes the marker without a log line.
void removeConnectionMarker();
bool connectionMarkerPresent();
