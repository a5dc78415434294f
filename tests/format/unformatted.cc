// Fixture of the format check's own test: this file breaks .clang-format on
// purpose (and its .cc name keeps it out of the tree-wide check).
int  badly_spaced( int x ){return x+1;}
