// Whether work of a screen is under way on a thread the screen owns.
#pragma once

class QObject;

// True while any thread among the object's children (at any depth) runs.
bool anyChildThreadRunning(const QObject &owner);
