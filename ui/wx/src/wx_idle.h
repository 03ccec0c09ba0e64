// The window system's idle handling after our own timer ticks. wxGTK wakes
// its idle handling after every timer tick; that handling visits each of the
// dialog's two hundred controls and costs the window thread more than a tick
// of the 10 ms pump does. A tick that changed nothing on screen says so
// here, and its wake is dropped; every other wake goes through.
#pragma once

// Called on the window thread right after a timer's handler returned having
// changed no control: the wake that the timer makes next is dropped.
void WxTickChangedNothing();
