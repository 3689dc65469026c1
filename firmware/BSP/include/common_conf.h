// Compile-time configuration of the board-support layer: I/O methods, interrupt kinds and the
// settings of the console, keypad, touch screen, A/D converter and IIC bus. Only the polling
// method is built in this firmware (console and keypad); the touch-screen, A/D and IIC settings
// have no driver here.
#ifndef COMMON_CONF_H
#define COMMON_CONF_H

// I/O methods.
#define POOLING 1
#define INTERRUPT 2
#define DMA 3

// Interrupt kinds.
#define LEVEL 1
#define PULSE 2

#define UART0_BAUD_RATE 115200u
#define UART0_IO_METHOD POOLING
#define UART0_INT_MODE LEVEL
#define UART0_FIFO_SIZE 256

#define KEYPAD_IO_METHOD POOLING
#define KEYPAD_FIFO_SIZE 256

#define TS_IO_METHOD POOLING
#define TS_FIFO_SIZE 256

#define ADC_IO_METHOD POOLING
#define ADC_FIFO_SIZE 256

#define IIC_BAUD_RATE 250000u

static_assert(UART0_IO_METHOD == POOLING, "only the polled console is built");
static_assert(KEYPAD_IO_METHOD == POOLING, "only the polled keypad is built");

#endif
