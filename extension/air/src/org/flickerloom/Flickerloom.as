package org.flickerloom
{
    import flash.external.ExtensionContext;
    import flash.utils.ByteArray;

    /**
     * Encodes animated GIF89a images in memory through the Flickerloom
     * native extension.
     *
     * <p>One animation: <code>create()</code>, <code>start()</code>,
     * <code>setRepeat()</code> before the first frame, <code>setDelay()</code>
     * before any frame whose delay changes, <code>addFrame()</code> once per
     * frame, <code>finish()</code>, then <code>getStream()</code> for the
     * file. <code>start()</code> again begins the next animation with the
     * settings and the frame size carried over; <code>dispose()</code> ends
     * it all.</p>
     *
     * <p>The native library holds one encoder for the whole application, so
     * every instance of this class drives the same one: keep one animation
     * going at a time, and know that <code>dispose()</code> on any instance
     * destroys it. Calls run synchronously on the calling thread.</p>
     */
    public class Flickerloom
    {
        /** The extension id of the descriptor, extension.xml. */
        public static const EXTENSION_ID:String = "org.flickerloom.Flickerloom";

        private var context:ExtensionContext;

        /**
         * Opens the extension context. No encoder exists until
         * <code>create()</code>.
         *
         * @throws Error when the extension is not packaged for this platform.
         */
        public function Flickerloom()
        {
            context = ExtensionContext.createExtensionContext(EXTENSION_ID, null);
            if (context == null)
            {
                throw new Error("The " + EXTENSION_ID + " native extension is not available on this platform");
            }
        }

        /** Creates the encoder; call it before any other method but <code>free()</code>. */
        public function create():void
        {
            context.call("flickerloom_create");
        }

        /** Destroys the encoder; harmless when there is none. */
        public function free():void
        {
            context.call("flickerloom_free");
        }

        /**
         * Encodes one frame.
         *
         * @param pixels 4 bytes per pixel, rows from top to bottom: a byte
         * that is ignored, then red, green and blue. This is the layout of
         * <code>BitmapData.getPixels()</code> (big-endian ARGB). The whole
         * array is read whatever its position; trailing bytes short of a
         * pixel are ignored.
         * @param width the frame's width in pixels.
         * @param height the frame's height in pixels.
         * @return false when the frame was refused (before <code>start()</code>,
         * fewer pixels than the screen, a side over 65535, or out of memory),
         * with nothing written.
         */
        public function addFrame(pixels:ByteArray, width:uint, height:uint):Boolean
        {
            return Boolean(context.call("flickerloom_addFrame", pixels, width, height));
        }

        /** Writes the GIF trailer, ending the animation. */
        public function finish():void
        {
            context.call("flickerloom_finish");
        }

        /**
         * Hands over the GIF written so far and empties the encoder's stream.
         *
         * @return a new ByteArray holding the whole file, at position 0.
         */
        public function getStream():ByteArray
        {
            var gif:ByteArray = new ByteArray();
            gif.length = uint(getStreamSize());
            context.call("flickerloom_getStream", gif);
            gif.position = 0;
            return gif;
        }

        /** The size in bytes of the GIF written so far. */
        public function getStreamSize():Number
        {
            return Number(context.call("flickerloom_getStreamSize"));
        }

        /**
         * Sets the delay after each following frame.
         *
         * @param ms milliseconds; the GIF keeps hundredths of a second.
         */
        public function setDelay(ms:uint):void
        {
            context.call("flickerloom_setDelay", ms);
        }

        /**
         * Sets how often the animation loops; call it before the first frame.
         * Without it the animation plays once.
         *
         * @param count 0 loops forever; counts of 2^31 and more are ignored.
         */
        public function setRepeat(count:uint):void
        {
            context.call("flickerloom_setRepeat", count);
        }

        /** Begins an animation: discards the stream and writes the GIF header. */
        public function start():void
        {
            context.call("flickerloom_start");
        }

        /**
         * Destroys the encoder and closes the extension context; the object
         * cannot be used afterwards.
         */
        public function dispose():void
        {
            if (context == null)
            {
                return;
            }
            free();
            context.dispose();
            context = null;
        }
    }
}
