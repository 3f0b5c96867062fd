#pragma once

// Opens /dev/null on whichever of the descriptors 0, 1 and 2 a careless launcher left closed.
// Called first thing in main: otherwise the next file or socket the program opens takes that
// number, and whatever is meant for the standard output or error lands in it.
void ensureStandardStreams();
