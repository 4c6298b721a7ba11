#pragma once

/** Follows registered-parameter sequences in the receiver's control changes: 101/0, 100/number,
    6/msb and 38/lsb on one channel. Block-processing thread only; no allocation.
*/
class RPN
{
public:
    virtual ~RPN() = default;

    /** One control change (channel 1-16). True when it completed a sequence; the parameter
        number, channel and 14-bit value then describe it. */
    bool feed (int messageChannel, int controller, int data) noexcept
    {
        switch (state)
        {
            case 0:
                if (controller == 101 && data == 0)
                {
                    state = 1;
                    channel = messageChannel;
                }
                return false;

            case 1:
                if (controller == 100 && messageChannel == channel)
                {
                    state = 2;
                    parameterNumber = data;
                }
                else
                {
                    state = 0;
                }
                return false;

            case 2:
                if (controller == 6 && messageChannel == channel)
                {
                    state = 3;
                    value = data * 128;
                }
                else
                {
                    state = 0;
                }
                return false;

            default:
                state = 0;

                if (controller == 38 && messageChannel == channel)
                {
                    value += data;
                    return true;
                }
                return false;
        }
    }

    int state = 0;              // 0 idle, 1 after 101, 2 after 100, 3 after 6
    int channel = 1;
    int parameterNumber = 0;
    int value = 0;
};
