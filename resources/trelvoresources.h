#pragma once

// Registers the compiled-in icons and scenario. Resources in a static library
// are not registered by static initialisation unless something references
// them, so every user of a resource path calls this first (cheap, idempotent).
void trelvoInitResources();
