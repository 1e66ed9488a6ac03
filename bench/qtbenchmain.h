#pragma once

// The main of the benchmarks that need a QApplication (offscreen unless the
// environment names a platform): the shared object the benchmarks use is
// built once the application exists and goes before it.
#include <QApplication>

#include <benchmark/benchmark.h>

template <class Shared> int runQtBenchmarks(int argc, char **argv, Shared *&shared)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Shared object;
    shared = &object;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    shared = nullptr;
    return 0;
}
