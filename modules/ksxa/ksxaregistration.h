#pragma once

// Type code the crate service reports for a slot holding the ADC module.
constexpr unsigned short kKsxaTypeId = 2827;

// Makes the ADC module known to the engine's module factory. Call once
// before the engine is built; calling it again changes nothing.
void registerKsxaModule();
