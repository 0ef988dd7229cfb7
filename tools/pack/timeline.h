// Where a pack spends its time: with MENDRA_PACK_TIMES set in the
// environment, each step of each file and each phase of the pack is printed
// on standard error with the seconds since the pack began, so that idle
// cores and serial steps show ("mendra-pack: time 12.345 stored VNTREG.EXE").
// Without it nothing is printed and nothing is measured.
#pragma once

// Prints one line when the timeline is on: the step and what it worked on.
void TimelineMark(const char* step, const char* name = "");
