// The unit that builds the precompiled header the other targets reuse.
