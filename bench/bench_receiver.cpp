// Words converted and queued per second by the receive loop, against the
// scripted module library that answers every frame request at once. A
// consumer thread drains the queues as the display does, so the figure is the
// loop's own cost: conversion, distribution to the queues and the lock.
#include "fakeksxa.h"
#include "modulereceiverksxa.h"

#include <QCoreApplication>
#include <QMutexLocker>
#include <QThread>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// channels logical channels at 400 kHz / channels each, a 20 Hz signal: frames
// of 200 ms, channels × 80000 / channels words (80000 words for 32 channels).
void receiverThroughput(benchmark::State &state)
{
    const int channels = static_cast<int>(state.range(0));
    fake::reset();
    fake::setChannelRate(400.0 / channels);
    fake::setIdle(fake::Idle::Full, 0);

    TKSXA handle;
    KSXA_Init(&handle);
    handle.channelCount = channels;
    for (int i = 0; i < channels; ++i)
        handle.channelTable[i] = KSXA_CreateLChannel(static_cast<unsigned char>(i), 1, 0);
    ChannelSamplesList table;
    QMutex lock; // guards every queue in table
    QThread thread;
    auto rx = std::make_unique<ModuleReceiverKsxa>(&handle, &table, &lock);
    rx->moveToThread(&thread);
    thread.start();
    if (rx->configure(20.0) <= 0 || !rx->start()) {
        state.SkipWithError("receiver did not start");
        thread.quit();
        thread.wait();
        return;
    }

    const size_t frameWords = static_cast<size_t>(rx->frameWords());
    long long words = 0;
    for (auto _ : state) {
        // One frame's worth taken off the queues per iteration.
        size_t taken = 0;
        while (taken < frameWords) {
            {
                QMutexLocker guard(&lock);
                for (ChannelSamples &c : table) {
                    taken += c.samples.size();
                    c.samples.clear();
                }
            }
            if (taken < frameWords)
                QThread::yieldCurrentThread();
        }
        words += static_cast<long long>(taken);
    }
    state.SetItemsProcessed(words);
    rx->stop();
    thread.quit();
    thread.wait();
}

} // namespace

BENCHMARK(receiverThroughput)->Arg(1)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
