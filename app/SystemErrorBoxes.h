#pragma once

// Keeps the system's own error boxes away from this program's file calls: on
// Windows a folder on a drive that is gone (a card pulled part-way through a
// repair, which the start looks for again) would otherwise bring "There is no
// disk in the drive" at every start, before the window. The calls fail with
// their error instead, which the program answers itself. Nothing to do
// elsewhere. Called before the first file call.
void keepSystemErrorBoxesAway();
