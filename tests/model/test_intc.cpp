// The interrupt controller: masks, line enables, vectors, priorities, pending and service.
#include <gtest/gtest.h>

#include <vector>

#include "core/bus.hpp"
#include "core/clock.hpp"
#include "core/device.hpp"
#include "devices/intc.hpp"
#include "rig.hpp"

namespace sim {
namespace {

using namespace intc;

// The chip's default order, highest priority first.
const std::vector<int> kDefaultOrder = {
    kIntEINT0,  kIntEINT1,  kIntEINT2,  kIntEINT3,  kIntEINT4567, kIntTICK,   kIntZDMA0,
    kIntZDMA1,  kIntBDMA0,  kIntBDMA1,  kIntWDT,    kIntUERR01,   kIntTIMER0, kIntTIMER1,
    kIntTIMER2, kIntTIMER3, kIntTIMER4, kIntTIMER5, kIntURXD0,    kIntURXD1,  kIntIIC,
    kIntSIO,    kIntUTXD0,  kIntUTXD1,  kIntRTC,    kIntADC};

struct IntcTest : ::testing::Test, ModelRig {
  void wr(std::uint32_t off, std::uint32_t v) { intc.write(off, v, 4); }
  std::uint32_t rd(std::uint32_t off) { return intc.read(off, 4); }
  // Vectored IRQ mode, everything unmasked.
  void open_all() {
    wr(INTCON, 0x1);
    wr(INTMSK, 0);
  }
  // Takes and ends IRQs until none is left: the order they were served in.
  std::vector<int> serve_all() {
    std::vector<int> order;
    while (intc.irq_asserted() && order.size() < 64) {
      intc.acknowledge_irq();
      const std::uint32_t ispr = rd(I_ISPR);
      EXPECT_EQ(std::popcount(ispr), 1);
      order.push_back(std::countr_zero(ispr));
      wr(I_ISPC, ispr);
    }
    return order;
  }
};

TEST_F(IntcTest, ResetValues) {
  EXPECT_EQ(rd(INTCON), 0x7u);
  EXPECT_EQ(rd(INTMSK), 0x07FFFFFFu);
  EXPECT_EQ(rd(INTMOD), 0u);
  EXPECT_EQ(rd(I_PSLV), 0x1B1B1B1Bu);
  EXPECT_EQ(rd(I_PMST), 0x1F1Bu);
  EXPECT_EQ(rd(INTPND), 0u);
}

TEST_F(IntcTest, SourceNeedsItsBitTheGlobalBitAndTheIrqLine) {
  intc.request(kIntTIMER0);
  EXPECT_EQ(rd(INTPND), 1u << kIntTIMER0);
  EXPECT_FALSE(intc.wake_request());
  wr(INTMSK, kIntGlobalBit);  // source open, global mask set
  EXPECT_FALSE(intc.wake_request());
  wr(INTMSK, 1u << kIntTIMER0);  // global open, source masked
  EXPECT_FALSE(intc.wake_request());
  wr(INTMSK, 0);
  EXPECT_TRUE(intc.wake_request());
  EXPECT_FALSE(intc.irq_asserted());  // INTCON still has the IRQ line off
  wr(INTCON, 0x5);
  EXPECT_TRUE(intc.irq_asserted());
  EXPECT_FALSE(intc.fiq_asserted());
}

TEST_F(IntcTest, VectoredAndNonVectoredEntry) {
  open_all();
  for (int src = 0; src < kIntSources; ++src) {
    intc.request(src);
    EXPECT_EQ(intc.acknowledge_irq(), Intc::vector_of(src)) << src;
    wr(I_ISPC, 1u << src);
  }
  EXPECT_EQ(Intc::vector_of(kIntEINT0), 0x20u);
  EXPECT_EQ(Intc::vector_of(kIntTIMER0), 0x60u);
  EXPECT_EQ(Intc::vector_of(kIntADC), 0xC0u);
  wr(INTCON, 0x5);  // non-vectored
  intc.request(kIntRTC);
  EXPECT_EQ(intc.acknowledge_irq(), 0x18u);
}

TEST_F(IntcTest, DefaultPriorityOrder) {
  open_all();
  for (int src = 0; src < kIntSources; ++src) intc.request(src);
  EXPECT_EQ(serve_all(), kDefaultOrder);
}

TEST_F(IntcTest, SlaveAndMasterPriorityFields) {
  open_all();
  // mGA's slaves reversed (EINT3 first) and mGD made the first master group.
  wr(I_PSLV, 0xE41B1B1B);
  wr(I_PMST, 0x1F00 | 0b11000100);  // mGA 3, mGB 0, mGC 1, mGD 0: mGB before mGD on a tie
  for (int src : {kIntEINT0, kIntEINT3, kIntTIMER1, kIntTICK, kIntWDT, kIntADC}) intc.request(src);
  EXPECT_EQ(serve_all(),
            (std::vector<int>{kIntTICK, kIntTIMER1, kIntWDT, kIntEINT3, kIntEINT0, kIntADC}));
}

TEST_F(IntcTest, RotatingSlavesMoveTheServedSourceLast) {
  open_all();
  wr(I_PMST, 0x1000 | 0x1B);  // masters fixed, every group's slaves rotating
  // EINT0 served; with the rotation EINT1 now comes before EINT0.
  intc.request(kIntEINT0);
  EXPECT_EQ(serve_all(), std::vector<int>{kIntEINT0});
  intc.request(kIntEINT0);
  intc.request(kIntEINT1);
  EXPECT_EQ(serve_all(), (std::vector<int>{kIntEINT1, kIntEINT0}));
}

TEST_F(IntcTest, ServiceClearEndsServiceAndClearsPulseButNotHeldLevel) {
  open_all();
  intc.request(kIntTIMER0);
  intc.set_level(kIntURXD0, true);
  EXPECT_EQ(intc.acknowledge_irq(), Intc::vector_of(kIntTIMER0));
  EXPECT_EQ(rd(I_ISPR), 1u << kIntTIMER0);
  wr(I_ISPC, 1u << kIntTIMER0);
  EXPECT_EQ(rd(I_ISPR), 0u);
  EXPECT_EQ(rd(INTPND), 1u << kIntURXD0);
  wr(I_ISPC, 1u << kIntURXD0);
  EXPECT_EQ(rd(INTPND), 1u << kIntURXD0);  // the line is still asserted
  intc.set_level(kIntURXD0, false);
  wr(I_ISPC, 1u << kIntURXD0);
  EXPECT_EQ(rd(INTPND), 0u);
}

TEST_F(IntcTest, FiqSourcesGoToTheFiqLine) {
  wr(INTCON, 0x2);  // FIQ line on, IRQ line off
  wr(INTMOD, 1u << kIntEINT2);
  wr(INTMSK, 0);
  intc.request(kIntEINT2);
  EXPECT_TRUE(intc.fiq_asserted());
  EXPECT_FALSE(intc.irq_asserted());
  wr(F_ISPC, 1u << kIntEINT2);
  EXPECT_FALSE(intc.fiq_asserted());
}

TEST_F(IntcTest, BadAccessesAreGuestErrors) {
  rd(0x28);
  rd(I_ISPC);     // write-only
  wr(INTPND, 0);  // read-only
  intc.read(INTMSK, 1);
  EXPECT_EQ(log.errors().size(), 4u);
}

}  // namespace
}  // namespace sim
